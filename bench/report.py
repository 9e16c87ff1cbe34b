# The tables of bench/run.sh: each round, then the medians over the rounds.
#   report.py RESULTS MEMORY SECS IDLE_CONNS "OURS CLIENTS" "REFERENCE CLIENTS"
# RESULTS rows: round, test, who (default, prefork, pgbench:MODE, pipeline:MODE,
# nginx:MODE), clients, requests/s, p50 ms, p99 ms, machine CPU us per request.
import os
import statistics
import sys
from collections import defaultdict

results, memory, secs, idle_conns = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ours = [int(c) for c in sys.argv[5].split()]
refs = [int(c) for c in sys.argv[6].split()]
modes = ("default", "prefork")
names = {"by_id": "GET /cities/:id", "page": "GET /cities?limit=10&page=N", "post": "POST /cities", "ping": "GET /ping"}
# The fraction each route must reach, at which of our client counts.
goals = {"by_id": (1.0, (64, 256)), "page": (1.0, (64, 256)), "post": (0.9, (16, 64, 256)), "ping": (1.0, (64,))}

runs = defaultdict(dict)  # round -> (test, who, clients) -> (rps, p50, p99, cpu)
for line in open(results):
    r, test, who, clients, *vals = line.rstrip("\n").split("\t")
    runs[int(r)][(test, who, int(clients))] = tuple(float(v or 0) for v in vals)


def reference(data, test, mode, clients):
    """The figure ours is compared with: nginx at the same clients, else pgbench's best."""
    if test == "ping":
        ref = data.get((test, f"nginx:{mode}", clients))
        return ref[0] if ref else 0
    return max((data.get((test, f"pgbench:{mode}", c), (0,))[0] for c in refs), default=0)


def fractions(data):
    out = {}
    for test in names:
        for mode in modes:
            for c in ours:
                s, ref = data.get((test, mode, c)), reference(data, test, mode, c)
                if s and ref:
                    out[(test, mode, c)] = s[0] / ref
    return out


def cpu_bound(data, test, mode):
    """The fraction ours could reach if each request cost the machine what the
    reference's best run spent per transaction plus what an HTTP exchange
    costs (wrk and our /ping at 64 clients), with every core busy. Only for
    the insert: reads share sync points and so cost the database less than
    pgbench's one-statement transactions."""
    if test != "post":
        return 0
    best = max(((data[(test, f"pgbench:{mode}", c)]) for c in refs if (test, f"pgbench:{mode}", c) in data),
               key=lambda v: v[0], default=None)
    ping = data.get(("ping", mode, 64))
    if not best or not ping or not best[0] or not best[3] or not ping[3]:
        return 0
    return os.cpu_count() * 1e6 / (best[3] + ping[3]) / best[0]


def fmt_rps(data, test, who, counts):
    return " / ".join(f"{data[(test, who, c)][0]:,.0f}" if (test, who, c) in data else "-" for c in counts)


def fmt_cpu(data, test, who, counts):
    return " / ".join(f"{data[(test, who, c)][3]:.0f}" if (test, who, c) in data else "-" for c in counts)


def table(title, data, frac):
    print(f"\n{title}")
    for test in names:
        print(f"\n{names[test]}")
        for mode in modes:
            if test == "ping":
                print(f"  nginx   ({mode:7}) at {'/'.join(map(str, ours))}: {fmt_rps(data, test, f'nginx:{mode}', ours)}"
                      f"   cpu us {fmt_cpu(data, test, f'nginx:{mode}', ours)}")
            else:
                print(f"  pgbench ({mode:7}) at {'/'.join(map(str, refs))}: {fmt_rps(data, test, f'pgbench:{mode}', refs)}"
                      f"   cpu us {fmt_cpu(data, test, f'pgbench:{mode}', refs)}")
                if (test, f"pipeline:{mode}", 16) in data:
                    print(f"  pgbench ({mode:7}) eight to a pipeline, 16 clients: "
                          f"{data[(test, f'pipeline:{mode}', 16)][0]:,.0f} statements/s")
            bound = cpu_bound(data, test, mode)
            if bound:
                print(f"  bound   ({mode:7}) the reference's best statements plus our HTTP exchange (/ping at 64) "
                      f"on {os.cpu_count()} busy cores: {bound:.2f} of the reference's best")
            goal, at = goals[test]
            fr = "  ".join(f"{frac[(test, mode, c)]:.2f}{'' if c not in at or frac[(test, mode, c)] >= goal else '<'}"
                           if (test, mode, c) in frac else "-" for c in ours)
            cpu = fmt_cpu(data, test, mode, ours)
            p99 = " / ".join(f"{data[(test, mode, c)][2]:.1f}" if (test, mode, c) in data else "-" for c in ours)
            print(f"  ours    ({mode:7}) at {'/'.join(map(str, ours))}: {fmt_rps(data, test, mode, ours)}   "
                  f"fraction {fr}   (goal {goal} at {'/'.join(map(str, at))})   p99 ms {p99}   cpu us {cpu}")


print(f"wrk -t2 -d{secs}s; pgbench -n -M prepared -j 2 -T {secs} (a transaction of the list is its count and its page); "
      "fraction: ours / the reference's best in the same round and mode (/ping: nginx at the same clients); "
      "'<' marks a fraction under its goal; cpu us: busy time of the whole machine per request")
for r in sorted(runs):
    table(f"== round {r}", runs[r], fractions(runs[r]))
keys = set().union(*(runs[r].keys() for r in runs))
med = {k: tuple(statistics.median(runs[r][k][i] for r in runs if k in runs[r]) for i in range(4)) for k in keys}
per_round = [fractions(runs[r]) for r in runs]
med_frac = {k: statistics.median(f[k] for f in per_round if k in f) for k in set().union(*per_round)}
table(f"== median of {len(runs)} rounds (each fraction the median of the rounds' fractions)", med, med_frac)

print("\nresident memory (MB; prefork: parent and children together)")
print(f"{'round':5} {'mode':8} {'idle':>7} {'peak':>7} {'before':>7} {'+' + str(idle_conns) + ' idle conns':>18} {'added':>7}")
for line in open(memory):
    r, _, mode, idle, peak, before, held = line.rstrip("\n").split("\t")
    mb = lambda v: int(v) / 1024
    print(f"{r:5} {mode:8} {mb(idle):7.1f} {mb(peak):7.1f} {mb(before):7.1f} {mb(held):18.1f} {mb(held) - mb(before):7.1f}")
