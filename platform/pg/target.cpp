// Where the connections of a pool go: the connection string read once, the
// host names resolved off the worker before each connect, and libpq's
// connection errors stripped of what may be a piece of the password.
#include "platform/pg/target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace platform::pg {

namespace {

using asio::use_awaitable;

// Defaults for every connection, which the connection string overrides. A
// peer that vanished (a dead host, a partition) is noticed within about the
// default statement deadline: keep-alive probes after 10 s of silence, 5 s
// apart, 4 unanswered end the connection, and so do data left
// unacknowledged for 30 s.
constexpr std::pair<const char*, const char*> kConnectionDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},    {"keepalives_interval", "5"},
    {"keepalives_count", "4"}, {"tcp_user_timeout", "30000"},
};

// The entries of a comma-separated list of libpq's (no escapes).
std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    for (size_t from = 0;;) {
        const size_t comma = list.find(',', from);
        out.emplace_back(list.substr(from, comma - from));
        if (comma == std::string_view::npos) return out;
        from = comma + 1;
    }
}

// An option of a parsed connection string, else the environment variable
// libpq would read for it.
std::string OptionOrEnv(const PQconninfoOption* options, std::string_view keyword, const char* env) {
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        if (keyword == o->keyword && o->val) return o->val;
    }
    const char* v = std::getenv(env);
    return v ? v : "";
}

Target MakeTarget(std::string dsn, const PQconninfoOption* options) {
    Target t;
    t.dsn = std::move(dsn);
    const auto names = SplitList(OptionOrEnv(options, "host", "PGHOST"));
    const auto addrs = SplitList(OptionOrEnv(options, "hostaddr", "PGHOSTADDR"));
    const auto ports = SplitList(OptionOrEnv(options, "port", "PGPORT"));
    // Lists of lengths that do not match are refused by libpq before it
    // resolves anything; they are left to it.
    if ((!addrs.empty() && addrs.size() != names.size()) || (ports.size() > 1 && ports.size() != names.size())) return t;
    t.per_host_ports = ports.size() > 1;
    if (ports.size() == 1) t.port = ports[0];
    for (size_t i = 0; i < names.size(); ++i) {
        t.hosts.push_back({names[i], addrs.empty() ? "" : addrs[i], t.per_host_ports ? ports[i] : ""});
    }
    return t;
}

bool IsSocketDirectory(std::string_view host) { return host.empty() || host.front() == '/' || host.front() == '@'; }

// libpq quotes pieces of a connection string it cannot read in its error
// text, and such a piece may be (or hold) the password. Everything from the
// first quoted piece that is not one of libpq's own ("=" and "]") to the last
// quote is left out.
std::string RedactConnectionString(std::string_view message) {
    size_t first = std::string_view::npos;
    for (size_t at = message.find('"'); at != std::string_view::npos; at = message.find('"', at + 1)) {
        const std::string_view piece = message.substr(at, 3);
        if (piece == "\"=\"" || piece == "\"]\"") {
            at += 2;
            continue;
        }
        first = at;
        break;
    }
    if (first == std::string_view::npos) return std::string(message);
    const size_t last = message.rfind('"');
    std::string out(message.substr(0, first));
    out += "\"...\"";
    if (last > first) out += message.substr(last + 1);
    return out;
}

}  // namespace

std::string TrimmedMessage(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::pair<std::shared_ptr<const Target>, Err> ParseTarget(std::string dsn) {
    char* errmsg = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
    if (!parsed) {
        std::string reason = errmsg ? RedactConnectionString(TrimmedMessage(errmsg)) : "invalid connection string";
        if (errmsg) PQfreemem(errmsg);
        return {nullptr, DbError("cannot parse the connection string: " + reason)};
    }
    auto target = std::make_shared<const Target>(MakeTarget(std::move(dsn), parsed));
    PQconninfoFree(parsed);
    return {std::move(target), {}};
}

std::string JoinList(const std::vector<std::string>& entries, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += separator;
        out += entries[i];
    }
    return out;
}

asio::awaitable<std::vector<Target::Host>> ResolveHosts(const Target& target, std::vector<std::string>& notes) {
    std::vector<Target::Host> out;
    std::optional<asio::ip::tcp::resolver> resolver;
    for (const auto& h : target.hosts) {
        boost::system::error_code ec;
        if (!h.hostaddr.empty() || IsSocketDirectory(h.name)) {
            out.push_back(h);
            continue;
        }
        if (const auto address = asio::ip::make_address(h.name, ec); !ec) {
            out.push_back({h.name, address.to_string(), h.port});
            continue;
        }
        if (!resolver) resolver.emplace(co_await asio::this_coro::executor);
        const auto found = co_await resolver->async_resolve(h.name, "", asio::ip::resolver_base::flags(),
                                                            asio::redirect_error(use_awaitable, ec));
        if (ec) {
            notes.push_back("could not translate host name \"…\" to address: " + ec.message());
            continue;
        }
        std::vector<std::string> seen;
        for (const auto& entry : found) {
            std::string address = entry.endpoint().address().to_string();
            if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
            seen.push_back(address);
            out.push_back({h.name, std::move(address), h.port});
        }
    }
    co_return out;
}

std::string Where(const Target& target, const std::vector<Target::Host>& hosts) {
    const auto shown_port = [&](const std::string& own) {
        const std::string& p = !own.empty() ? own : !target.port.empty() ? target.port : std::string("5432");
        const bool number = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
        return number ? p : std::string("…");
    };
    std::vector<std::string> entries;
    for (const auto& h : hosts) {
        boost::system::error_code ec;
        std::string host = "…";
        if (!h.hostaddr.empty()) {
            const auto address = asio::ip::make_address(h.hostaddr, ec);
            if (!ec) host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        } else if (!h.name.empty() && h.name.front() == '/') {
            host = h.name;
        } else if (h.name.empty()) {
            host = "the default socket";
        } else if (const auto address = asio::ip::make_address(h.name, ec); !ec) {
            host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        }
        entries.push_back(host + ":" + shown_port(h.port));
    }
    if (entries.empty()) entries.push_back("the default host:" + shown_port(""));
    return JoinList(entries, ", ");
}

ConnectParams::ConnectParams(const Target& target, const std::vector<Target::Host>& hosts) {
    for (const auto& [k, v] : kConnectionDefaults) Add(k, v);
    Add("dbname", target.dsn);
    if (!hosts.empty()) {
        std::vector<std::string> names, addrs, ports;
        for (const auto& h : hosts) {
            names.push_back(h.name);
            addrs.push_back(h.hostaddr);
            ports.push_back(h.port);
        }
        Add("host", JoinList(names));
        Add("hostaddr", JoinList(addrs));
        if (target.per_host_ports) Add("port", JoinList(ports));
    }
    keywords_.push_back(nullptr);
    values_.push_back(nullptr);
}

void ConnectParams::Add(std::string keyword, std::string value) {
    strings_.push_back(std::move(keyword));
    keywords_.push_back(strings_.back().c_str());
    strings_.push_back(std::move(value));
    values_.push_back(strings_.back().c_str());
}

std::string WithoutQuotedValues(std::string_view message) {
    if (std::count(message.begin(), message.end(), '"') % 2 != 0) {
        const size_t first = message.find('"'), last = message.rfind('"');
        return std::string(message.substr(0, first)) + "\"…\"" + std::string(message.substr(last + 1));
    }
    std::string out;
    bool quoted = false;
    for (char c : message) {
        if (c == '"') {
            out += quoted ? "…\"" : "\"";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out;
}

}  // namespace platform::pg
