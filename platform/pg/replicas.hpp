// Reads spread over streaming standbys of the primary.
//
// Each standby has a pool of its own. One coroutine watches them all: every
// poll it reads the primary's position in the write-ahead log and each
// standby's replay position, whether it is still a standby (a promoted one
// leaves), and whether it keeps within the lag bound (it has replayed what
// the primary had written that long ago). A read goes to a standby that has
// replayed what its client wrote (the client's token, a position the
// client was given with its write), or without a token to any standby
// within the bound, else to the primary. A read that finds its standby gone
// is run again on the primary.
#pragma once

#include "platform/core/metrics.hpp"
#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::pg {

// A position in the write-ahead log (PostgreSQL's pg_lsn).
using Lsn = uint64_t;

// PostgreSQL's text of a position ("16/B374D848"); nullopt for another text.
std::optional<Lsn> ParseLsn(std::string_view text);

// The token of a position a client sends back to read what it wrote:
// opaque to it ("1." and the position in hex), and its reading (nullopt for
// a text that is not one).
std::string ReadToken(Lsn position);
std::optional<Lsn> ReadTokenPosition(std::string_view token);

struct ReplicaOptions {
    std::chrono::milliseconds max_lag{1000};  // a standby further behind the primary serves only reads with a token it has replayed
    std::chrono::milliseconds poll{100};      // how often the positions are read
    bool primary_reads = false;               // the primary is one more server of the rotation
};

class Replicas;

// Where the reads of one request go: the server chosen for it, and the
// primary, which runs a read again when its standby turns out to be gone.
class Reader {
public:
    explicit Reader(Pool& primary) : pool_(&primary), primary_(&primary) {}
    Reader(Pool& pool, Pool& primary, Replicas* replicas, size_t standby)
        : pool_(&pool), primary_(&primary), replicas_(replicas), standby_(standby) {}

    bool OnPrimary() const { return pool_ == primary_; }

    // As Pool's.
    asio::awaitable<std::pair<Rows, Err>> Exec(const Statement& stmt, Params params);
    asio::awaitable<std::vector<std::pair<Rows, Err>>> ExecAll(std::vector<std::pair<const Statement*, Params>> batch);
    asio::awaitable<std::pair<std::vector<std::pair<Rows, Err>>, RowStream>> Stream(
        std::vector<std::pair<const Statement*, Params>> before, const Statement& stmt, Params params);

private:
    // Whether a read's error says its standby is gone (or cannot answer
    // now): the read then goes to the primary, from here on.
    bool Gone(const Err& err);

    Pool* pool_;
    Pool* primary_;
    Replicas* replicas_ = nullptr;
    size_t standby_ = 0;
};

class Replicas : public std::enable_shared_from_this<Replicas> {
public:
    struct Standby {
        std::string name;  // where it is, for logs and metrics (host:port)
        std::shared_ptr<Pool> pool;
    };
    // A standby leaves the rotation (`in` false) or comes back, and why.
    using Log = std::function<void(const std::string& standby, bool in, std::string_view why)>;

    Replicas(Runtime& runtime, std::shared_ptr<Pool> primary, std::vector<Standby> standbys, ReplicaOptions options, Log log);
    ~Replicas();

    // Where a request's reads go: a standby that has replayed `after` (a
    // client's token), or without one any standby within the lag bound, in
    // turn (with `primary_reads`, the primary among them); else the primary.
    Reader Reads(std::optional<Lsn> after);

    // The primary's insert position, read after the caller's commit was
    // answered: every write committed before it is within it (what a
    // write's answer gives as its token). The writes of a worker that end
    // while one is read share the next: one statement for all of them.
    asio::awaitable<std::pair<Lsn, Err>> Position();

    // Reads the positions every poll until `running` turns false; on one
    // worker of the runtime (it and its polls hold the replicas).
    static asio::awaitable<void> Watch(std::shared_ptr<Replicas> self, std::shared_ptr<std::atomic<bool>> running);

    // A read found the standby gone: it leaves the rotation until a poll finds it back.
    void Failed(size_t standby);

    // The standbys in the rotation, their replay positions and lag, the reads each server took.
    void WriteMetrics(metrics::Exposition& out) const;

    size_t Size() const { return standbys_.size(); }

    // Closes the standbys' connections; later reads go to the primary.
    void Close();

private:
    struct State;
    struct Samples;
    struct Positions;
    asio::awaitable<std::pair<Lsn, Err>> ReadPosition();
    static asio::awaitable<void> Poll(std::shared_ptr<Replicas> self, size_t i, Lsn bound);

    std::shared_ptr<Pool> primary_;
    std::vector<Standby> standbys_;
    std::unique_ptr<State[]> states_;
    ReplicaOptions options_;
    Log log_;
    std::atomic<uint64_t> next_{0};
    std::atomic<Lsn> primary_position_{0};
    std::shared_ptr<metrics::Counter> primary_reads_ = std::make_shared<metrics::Counter>();
    std::unique_ptr<Samples> samples_;
    std::unique_ptr<PerWorker<Positions>> positions_;
};

}  // namespace platform::pg
