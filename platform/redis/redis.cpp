/*
 * Talks RESP to a Redis server over one connection per worker, shared by the commands of that
 * worker. A command waits until the link is ready, adds its bytes to a common buffer and a waiter
 * to a queue, and sleeps until its reply comes. Replies carry no identifier, so the read loop
 * gives them to the waiters in the order sent; bytes and waiters must be queued together. A
 * failure closes the link and fails the waiters, and a later command connects again. The gate's
 * generation tells a loop that its link has been replaced.
 */
#include "platform/redis/redis.hpp"

#include "platform/core/event.hpp"
#include "platform/core/peer.hpp"
#include "platform/core/text.hpp"
#include "platform/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <deque>

namespace platform::redis {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- the protocol

namespace {

// Bounds the recursion of Parse(): the outermost reply has depth 0, so nine levels are read and a
// tenth is malformed.
constexpr int kMaxDepth = 8;
// Caps the length an array may announce, at 1048576 items.
constexpr int64_t kMaxItems = 1 << 20;

// One line ending in \r\n from `at`: its text, and where the next one starts (0: incomplete).
std::pair<std::string_view, size_t> Line(std::string_view in, size_t at) {
    const size_t end = in.find("\r\n", at);
    if (end == std::string_view::npos) return {{}, 0};
    return {in.substr(at, end - at), end + 2};
}

// The text must be a decimal number from end to end; empty text, a plus sign, trailing characters
// and overflow all give false.
bool Integer(std::string_view text, int64_t& v) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// -1: malformed; 0: incomplete; else the end of the reply.
int64_t Parse(std::string_view in, size_t at, Reply& out, int depth) {
    if (at >= in.size()) return 0;
    if (depth > kMaxDepth) return -1;
    const char type = in[at];
    auto [text, next] = Line(in, at + 1);
    // Until the first line is complete nothing is judged, not even an unknown type byte.
    if (next == 0) return 0;
    switch (type) {
        case '+': out = Reply{Reply::Kind::Status, 0, std::string(text), {}}; return static_cast<int64_t>(next);
        case '-': out = Reply{Reply::Kind::Error, 0, std::string(text), {}}; return static_cast<int64_t>(next);
        case ':': {
            out = Reply{Reply::Kind::Integer};
            return Integer(text, out.integer) ? static_cast<int64_t>(next) : -1;
        }
        case '$': {
            int64_t n = 0;
            if (!Integer(text, n) || n < -1) return -1;
            // A bulk length of -1 is the protocol's null and has no body, unlike length 0, which
            // is an empty string with its own line ending.
            if (n == -1) {
                out = Reply{};
                return static_cast<int64_t>(next);
            }
            // For "$5\r\nhello\r\n" the body starts at 4, so 11 bytes are needed and the reply
            // ends at 11. The length decides where the body ends, so it may itself hold line
            // breaks.
            if (in.size() < next + static_cast<size_t>(n) + 2) return 0;
            if (in.substr(next + static_cast<size_t>(n), 2) != "\r\n") return -1;
            out = Reply{Reply::Kind::Bulk, 0, std::string(in.substr(next, static_cast<size_t>(n))), {}};
            return static_cast<int64_t>(next + static_cast<size_t>(n) + 2);
        }
        case '*': {
            int64_t n = 0;
            if (!Integer(text, n) || n < -1 || n > kMaxItems) return -1;
            // A count of -1 is a null array; the loop below then runs no times, as it does for an
            // empty one.
            out = Reply{n == -1 ? Reply::Kind::Nil : Reply::Kind::Array};
            size_t pos = next;
            for (int64_t i = 0; i < n; ++i) {
                Reply item;
                const int64_t end = Parse(in, pos, item, depth + 1);
                // An item that is incomplete or malformed makes the whole array so. Items read so
                // far are not kept: the array is parsed again from its start when more input has
                // come.
                if (end <= 0) return end;
                out.items.push_back(std::move(item));
                pos = static_cast<size_t>(end);
            }
            return static_cast<int64_t>(pos);
        }
        default: return -1;
    }
}

}  // namespace

int64_t ParseReply(std::string_view in, Reply& out) { return Parse(in, 0, out, 0); }

// Each argument goes with its length in bytes, so it can hold any bytes, line breaks included,
// without quoting. GET with the key ab becomes "*2\r\n$3\r\nGET\r\n$2\r\nab\r\n".
void AppendCommand(std::string& out, const std::vector<std::string>& args) {
    out += "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n";
        out += a;
        out += "\r\n";
    }
}

std::pair<Target, Err> ParseUrl(std::string_view url) {
    const auto bad = [&] {
        return std::pair{Target{}, MakeError("redis: \"" + RedactUserInfo(url) +
                                             "\" is not redis[s]://[[user]:password@]host[:port][/db]")};
    };
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || (parsed->scheme() != "redis" && parsed->scheme() != "rediss") || parsed->has_query()) return bad();
    Target t;
    t.tls = parsed->scheme() == "rediss";
    t.host = parsed->host_address();
    if (t.host.empty()) return bad();
    if (parsed->has_port()) {
        int64_t port = 0;
        // The port is checked as a number and written back from it, so 06379 becomes 6379. Without
        // one, the default of Target stays.
        if (!Integer(parsed->port(), port) || port < 1 || port > 65535) return bad();
        t.port = std::to_string(port);
    }
    const std::string_view path = parsed->encoded_path();
    // The path after its slash is the database number: /3 selects 3, no path leaves the default,
    // and a slash alone is refused because no number follows it.
    if (!path.empty() && (!Integer(path.substr(1), t.db) || t.db < 0)) return bad();
    if (parsed->has_userinfo()) {
        // A user name alone has nothing to AUTH with.
        if (!parsed->has_password() || parsed->password().empty()) return bad();
        t.user = parsed->user();
        t.password = parsed->password();
    }
    return {t, Err{}};
}

// ---------------------------------------------------------------- a worker's connection

class Client::Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(asio::io_context& io, const Target& target, const Options& options)
        : io_(io), deadline_(io), target_(target), options_(options), backoff_(options.retry, options.retry) {}
    // Every command in flight holds its connection, so none waits here.
    ~Conn() = default;

    asio::awaitable<std::pair<Reply, Err>> Command(std::vector<std::string> args) {
        auto self = shared_from_this();
        if (Err e = co_await Ready()) co_return std::pair<Reply, Err>{Reply{}, e};
        // The waiter lives in this coroutine's frame and the queue keeps a bare pointer to it, so
        // the coroutine must not end before `done` is set.
        Waiter w(io_);
        Send(&w, args);
        co_await w.done.Wait();
        co_return std::pair<Reply, Err>{std::move(w.reply), std::move(w.err)};
    }

private:
    // One connection to the server. Whatever reads or writes on it holds it,
    // so a failure can close it under them and let it go.
    using Link = platform::http::ClientConnection;
    using State = ConnectGate::State;
    using Attempt = ConnectGate::Attempt;
    // One command awaiting its reply. TakeReplies() or Fail() takes it off the queue, fills in
    // `reply` or `err`, and sets `done` last, after which the waiter may be gone.
    struct Waiter {
        explicit Waiter(asio::io_context& io) : done(io) {}
        Reply reply;
        Err err;
        Event done;
        Clock::time_point sent;
    };

    // A closed gate makes the first command start a connect; commands that come while it runs wait
    // for the same outcome.
    asio::awaitable<Err> Ready() {
        if (gate_.state() == State::Ready) co_return Err{};
        if (gate_.state() == State::Closed) {
            // Within the retry time after a failure the last error is given again without touching
            // the network.
            if (backoff_.Waiting()) co_return MakeError(last_error_);
            asio::co_spawn(io_, Connect(shared_from_this(), gate_.Begin(io_, options_.timeout)), asio::detached);
        }
        co_return co_await gate_.Wait();
    }

    static asio::awaitable<void> Connect(std::shared_ptr<Conn> self, std::shared_ptr<Attempt> attempt) {
        Err err = co_await self->Connecting();
        if (!err) err = co_await self->Introduce();
        // The link can fail after the last introductory reply but before this coroutine runs
        // again; the attempt is then no longer the gate's current one, and must not be reported as
        // a success.
        if (!err && !self->gate_.Current(attempt)) err = MakeError(self->last_error_);  // lost on the way
        if (err) {
            self->Fail(err.Text(), true);
        } else {
            self->backoff_.Succeeded();
        }
        // Comes last, so that the backoff and the last error are already settled when the gate
        // passes the outcome on.
        self->gate_.End(attempt, std::move(err));
    }

    // Resolves, connects and agrees TLS within the time-out; the read loop starts.
    asio::awaitable<Err> Connecting() {
        auto link = std::make_shared<Link>(io_.get_executor());
        const auto [step, ec] = co_await link->Connect(target_.host, target_.port, target_.tls, options_.timeout);
        if (ec == beast::error::timeout || ec == asio::error::timed_out)
            co_return MakeError("redis: no connection within " + std::to_string(options_.timeout.count()) + "ms");
        if (ec) co_return MakeError("redis: " + step + " (" + target_.host + ":" + target_.port + "): " + ec.message());
        // With no listener on a local port, TCP can pick that same port as the source and connect
        // the socket to itself. Commands would then come back as if they were replies.
        if (const int fd = link->Lowest().socket().native_handle(); ConnectedToItself(fd)) {
            DropAtOnce(fd);
            co_return MakeError("redis: connect (" + target_.host + ":" + target_.port + "): reached itself, nobody listens");
        }
        boost::system::error_code ignored;
        // Commands are small, and Nagle's algorithm could hold them back. A failure here costs
        // just latency, so it is ignored.
        link->Lowest().socket().set_option(tcp::no_delay(true), ignored);
        link_ = link;
        // The read loop has to run before Introduce(), which waits for replies.
        asio::co_spawn(io_, ReadLoop(shared_from_this(), link, gate_.LinkUp()), asio::detached);
        co_return Err{};
    }

    // What the URL asks of a new connection before any command: AUTH, then
    // SELECT, sent together; the first error is the connect's.
    asio::awaitable<Err> Introduce() {
        // Uses Send() directly: Command() would wait in Ready() for the very attempt this is part
        // of.
        std::vector<std::vector<std::string>> commands;
        if (!target_.password.empty()) {
            commands.push_back(target_.user.empty() ? std::vector<std::string>{"AUTH", target_.password}
                                                    : std::vector<std::string>{"AUTH", target_.user, target_.password});
        }
        // A new connection starts in database 0, so that one needs no SELECT.
        if (target_.db != 0) commands.push_back({"SELECT", std::to_string(target_.db)});
        // A deque keeps its elements in place as it grows at the end; the queue points at them.
        std::deque<Waiter> waiters;
        for (const auto& command : commands) Send(&waiters.emplace_back(io_), command);
        Err err;
        // Waits for the remaining replies even after an error, since the queue still points at
        // these waiters.
        for (Waiter& w : waiters) {
            co_await w.done.Wait();
            if (!err) err = w.err;
        }
        co_return err;
    }

    // Nothing suspends between adding the bytes and queueing the waiter, which keeps both in the
    // same order. The caller keeps `w` alive until it is done.
    void Send(Waiter* w, const std::vector<std::string>& args) {
        AppendCommand(out_, args);
        w->sent = Clock::now();
        waiting_.push_back(w);
        ArmDeadline();
        if (flush_scheduled_) return;
        flush_scheduled_ = true;
        // The commands of one turn leave in one write.
        asio::post(io_, [self = shared_from_this()] {
            self->flush_scheduled_ = false;
            self->Flush();
        });
    }

    void Flush() {
        // One write runs at a time, as two on a stream could mix their bytes. If one is under way,
        // its loop picks up the new bytes itself.
        if (writing_ || out_.empty() || !link_) return;
        writing_ = true;
        asio::co_spawn(io_, Write(shared_from_this(), link_, gate_.Generation()), asio::detached);
    }

    // Writes what the turns gather while the link lasts; then what a later
    // link gathered meanwhile goes out on that one.
    static asio::awaitable<void> Write(std::shared_ptr<Conn> self, std::shared_ptr<Link> link, uint64_t gen) {
        while (gen == self->gate_.Generation() && !self->out_.empty()) {
            // The bytes move to a buffer of their own, which must stay unchanged during the write,
            // while new commands gather in `out_`.
            self->written_ = std::move(self->out_);
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            self->out_.clear();
            boost::system::error_code ec;
            co_await asio::async_write(link->Stream(), asio::buffer(self->written_),
                                       asio::redirect_error(asio::use_awaitable, ec));
            // An error on a link already replaced is dropped; Fail() would close the new link for
            // it.
            if (ec && gen == self->gate_.Generation()) self->Fail("redis: write: " + ec.message(), true);
        }
        self->writing_ = false;
        self->Flush();
    }

    static asio::awaitable<void> ReadLoop(std::shared_ptr<Conn> self, std::shared_ptr<Link> link, uint64_t gen) {
        char buf[4096];
        while (gen == self->gate_.Generation()) {
            boost::system::error_code ec;
            const size_t n =
                co_await link->Stream().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            // The link may have been replaced during the read. Its late bytes or error must not
            // reach the waiters of the next one.
            if (gen != self->gate_.Generation()) co_return;
            if (ec) {
                // A server that closes an idle connection is simply connected to again.
                self->Fail("redis: connection lost: " + ec.message(), !self->waiting_.empty());
                co_return;
            }
            // Reads do not follow reply boundaries: one may bring part of a reply or several at
            // once.
            self->in_.append(buf, n);
            if (!self->TakeReplies()) co_return;
        }
    }

    // False when the input is not RESP or answers nothing asked.
    bool TakeReplies() {
        while (!in_.empty()) {
            Reply r;
            const int64_t n = ParseReply(in_, r);
            // The partial reply stays in `in_` until the next read adds to it.
            if (n == 0) return true;
            // A reply nobody asked for means the order of replies can no longer be relied on, so
            // the link is given up as for malformed input.
            if (n < 0 || waiting_.empty()) {
                Fail("redis: malformed reply", true);
                return false;
            }
            in_.erase(0, static_cast<size_t>(n));
            Waiter* w = waiting_.front();
            waiting_.pop_front();
            // An error reply fails its own command and leaves the link up for the others.
            if (r.kind == Reply::Kind::Error) {
                w->err = MakeError("redis: " + r.text);
            } else {
                w->reply = std::move(r);
            }
            w->done.Set();
        }
        return true;
    }

    // The oldest command's reply is due a time-out after it was sent.
    void ArmDeadline() {
        // The front of the queue was sent first, so its reply is due first and one timer serves
        // them all.
        if (waiting_.empty()) return;
        deadline_.Arm(waiting_.front()->sent + options_.timeout, [self = shared_from_this()] { self->CheckDeadline(); });
    }
    void CheckDeadline() {
        if (waiting_.empty()) return;
        // The timer is not moved when a reply comes, so it can fire for a command already
        // answered. With a 500 ms time-out, commands sent at 0 and 100 and the first answered at
        // 200, it fires at 500 and is set again for 600.
        if (Clock::now() < waiting_.front()->sent + options_.timeout) return ArmDeadline();
        Fail("redis: no reply within " + std::to_string(options_.timeout.count()) + "ms", true);
    }

    // Closes the link and fails what waits; when `hold`, commands then fail
    // at once until the retry time has passed.
    void Fail(const std::string& reason, bool hold) {
        gate_.Closed();
        // What reads or writes on the link ends; it goes with the last of them.
        if (link_) link_->Lowest().close();
        link_.reset();
        deadline_.Cancel();
        // Half a reply and unsent commands belong to the closed link; carried over, they would put
        // the next link's replies out of step. Nothing is sent again, and a command failed here
        // may still have run on the server.
        in_.clear();
        out_.clear();
        last_error_ = reason;
        if (hold) backoff_.Failed();
        // The queue is emptied before anyone is woken, so a command queued as a result is not
        // failed along with these.
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (Waiter* w : waiting) {
            w->err = MakeError(reason);
            w->done.Set();
        }
    }

    asio::io_context& io_;
    ConnectGate gate_;
    std::shared_ptr<Link> link_;  // while connected
    platform::Deadline deadline_;
    const Target target_;
    const Options options_;
    std::deque<Waiter*> waiting_;  // sent, in the order their replies come
    // In turn: commands not yet being written, the bytes of the write under way, and input not yet
    // parsed.
    std::string out_, written_, in_;
    // The reason for the latest failure, repeated to commands refused during the retry time.
    std::string last_error_;
    platform::Backoff backoff_;  // after a failure, commands fail at once for `retry`
    // A flush is already posted for this turn, so further commands just add their bytes.
    bool flush_scheduled_ = false;
    // Stays set until the running Write() ends, even when its link has been replaced meanwhile, so
    // the new link's first write waits for it.
    bool writing_ = false;
};

// ---------------------------------------------------------------- the client

Client::Client(Runtime& runtime, Target target, Options options)
    : target_(std::move(target)),
      options_(options),
      connections_(runtime, [this](size_t, asio::io_context& io) { return std::make_shared<Conn>(io, target_, options_); }) {}

Client::~Client() = default;

asio::awaitable<std::pair<Reply, Err>> Client::Command(std::vector<std::string> args) {
    // Connections belong to the workers' io_contexts, so a caller outside them has none to use and
    // gets an error.
    std::shared_ptr<Conn>* conn = connections_.Here();
    if (!conn) co_return std::pair<Reply, Err>{Reply{}, MakeError("redis: used outside the workers of its runtime")};
    if (!*conn) co_return std::pair<Reply, Err>{Reply{}, MakeError("redis: client closed")};
    // A reference of its own keeps the connection alive across the wait, even if Close() empties
    // the slot meanwhile.
    auto held = *conn;
    co_return co_await held->Command(std::move(args));
}

// Empties the slots: later commands report a closed client, while those in flight keep their
// connection and finish on it.
void Client::Close() {
    for (size_t i = 0; i < connections_.Size(); ++i) connections_[i].reset();
}

}  // namespace platform::redis
