// The HTTP/1.1 server on Beast: one acceptor per worker (SO_REUSEPORT), one
// coroutine per connection, keep-alive with an idle time-out, a read deadline
// for each request's head and body, a write deadline that an answer's client
// must take bytes within, and a graceful shutdown that closes idle
// connections, gives requests still arriving a short grace and waits for
// requests in progress.
#include "platform/http/server.hpp"

#include "platform/http/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/optional.hpp>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <list>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

bool KnownMethod(std::string_view m) { return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end(); }

// "Date" header value, formatted once per second per thread.
std::string_view HttpDate() {
    thread_local std::time_t last = 0;
    thread_local char buf[64];
    thread_local size_t len = 0;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last = now;
    }
    return {buf, len};
}

void AppendHeaderValue(std::string& out, std::string_view v) {
    // A value never ends the header line early.
    while (true) {
        const size_t bad = v.find_first_of("\r\n");
        out.append(v.substr(0, bad));
        if (bad == std::string_view::npos) return;
        out.push_back(' ');
        v.remove_prefix(bad + 1);
    }
}

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// Once the server stops, an answer whose client has taken no bytes for this
// long is given up, so that a client that never reads cannot hold up the stop.
constexpr auto kStalledWrite = std::chrono::seconds(3);
// Once the server stops, a request still arriving after this long is given
// up, so that a client that sends slowly cannot hold up the stop.
constexpr auto kReadingGrace = std::chrono::seconds(2);
// After an error answer the connection drains what the client still sends
// for this long (and this much) before it closes, so the client can read it.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64u << 20;

}  // namespace

// What a connection is doing. The stop closes idle connections at once,
// gives those still receiving a request a short grace, and waits for the rest.
enum class Phase { Idle, Head, Body, Handling, Writing, Closing };

// One accepted connection. Its session and its deadline timer share it: the
// timer's handler holds the connection, never the session's frame, and acts
// on the deadline the connection has when it runs.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, Clock::duration write_limit)
        : sock(std::move(s)), timer(sock.get_executor()), write_limit(write_limit) {}

    // Starts a phase; `limit` bounds it (zero: no limit).
    void Enter(Phase p, Clock::duration limit) {
        phase = p;
        expired = false;
        Deadline(limit);
    }

    // From now on the connection has `limit` (zero: no limit) for what it waits for.
    void Deadline(Clock::duration limit) {
        deadline = limit > Clock::duration::zero() ? Clock::now() + limit : kNever;
        if (deadline < armed) Arm(deadline);
    }

    // Whether the deadline has passed.
    bool Expired() const { return expired; }

    // Its close resets the connection: what the kernel still holds for the
    // client is thrown away rather than kept for a client that does not read.
    void Abort() {
        boost::system::error_code ignore;
        sock.set_option(asio::socket_base::linger(true, 0), ignore);
    }

    // Ends whatever the connection waits for; its session then closes it.
    void Drop() {
        dropped = true;
        boost::system::error_code ignore;
        sock.cancel(ignore);
    }

    tcp::socket sock;
    asio::steady_timer timer;
    const Clock::duration write_limit;  // for the client to take some bytes of an answer; zero: no limit
    Phase phase = Phase::Idle;
    bool dropped = false;             // the stop gave up on it
    Clock::time_point progress;       // when an answer's last bytes left
    std::list<Connection*>::iterator registered;

private:
    // One wait at a time. A nearer deadline cancels the wait (its handler
    // sees operation_aborted); a later one leaves it, and the handler moves on.
    void Arm(Clock::time_point at) {
        armed = at;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->OnTimer();
        });
    }

    void OnTimer() {
        armed = kNever;
        if (deadline == kNever) return;
        if (Clock::now() < deadline) return Arm(deadline);
        // The read or write in progress ends; one that already completed finds the flag.
        expired = true;
        boost::system::error_code ignore;
        sock.cancel(ignore);
    }

    Clock::time_point deadline = kNever;
    Clock::time_point armed = kNever;
    bool expired = false;
};

struct Worker {
    asio::io_context* io = nullptr;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::list<Connection*> connections;
};

namespace {

// The bytes of a request body, held as they arrive and never ahead of them.
// Up to kInHeap bytes live in an ordinary heap block. A larger body gets one
// private mapping sized for the most it may hold (its declared length, else
// the body limit) whose pages become memory only as bytes are written into
// them, and go back to the system when the body goes: a client that declares
// a large body and sends little holds little, and no chain of grown and
// freed blocks stays behind in the allocator.
class BodyBytes {
public:
    BodyBytes() = default;
    BodyBytes(BodyBytes&& o) noexcept { *this = std::move(o); }
    BodyBytes& operator=(BodyBytes&& o) noexcept {
        if (this != &o) {
            Unmap();
            small_ = std::move(o.small_);
            map_ = std::exchange(o.map_, nullptr);
            map_size_ = std::exchange(o.map_size_, 0);
            size_ = std::exchange(o.size_, 0);
            limit_ = o.limit_;
        }
        return *this;
    }
    ~BodyBytes() { Unmap(); }

    std::string_view View() const { return map_ ? std::string_view(map_, size_) : std::string_view(small_.data(), small_.size()); }
    size_t size() const { return map_ ? size_ : small_.size(); }
    // The most any body of this request may hold.
    void Limit(size_t limit) { limit_ = limit; }

    // `most`: the declared length, or 0 when there is none.
    bool Append(const char* p, size_t n, uint64_t most) {
        if (!map_ && small_.size() + n <= kInHeap) {
            small_.insert(small_.end(), p, p + n);
            return true;
        }
        if (!map_ && !Map(most ? most : limit_)) return false;
        if (size_ + n > map_size_) return false;
        std::memcpy(map_ + size_, p, n);
        size_ += n;
        return true;
    }

private:
    static constexpr size_t kInHeap = 64 * 1024;

    bool Map(uint64_t most) {
        const size_t held = small_.size();
        const uint64_t want = std::max<uint64_t>(most, held + 1);
        if (want > (uint64_t{1} << 40)) return false;
        void* m = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        map_ = static_cast<char*>(m);
        map_size_ = want;
        std::memcpy(map_, small_.data(), held);
        size_ = held;
        std::vector<char>().swap(small_);
        return true;
    }
    void Unmap() {
        if (map_) ::munmap(map_, map_size_);
        map_ = nullptr;
        map_size_ = size_ = 0;
    }

    std::vector<char> small_;
    char* map_ = nullptr;
    size_t map_size_ = 0;
    size_t size_ = 0;
    size_t limit_ = 4 * 1024 * 1024;
};

struct RequestBody {
    using value_type = BodyBytes;
    static std::uint64_t size(const value_type& v) { return v.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            declared_ = length.value_or(0);
            ec = {};
        }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
            size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                if (!body_.Append(static_cast<const char*>(b.data()), b.size(), declared_)) {
                    ec = asio::error::no_memory;
                    return n;
                }
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        std::uint64_t declared_ = 0;
    };
};

using Request = bhttp::request<RequestBody>;
using Parser = bhttp::request_parser<RequestBody>;

class BeastRequest final : public RequestSource {
public:
    explicit BeastRequest(const Request& r) : r_(r) {}
    std::string_view Method() const override { return ToStd(r_.method_string()); }
    std::string_view Target() const override { return ToStd(r_.target()); }
    std::string_view Header(std::string_view name) const override {
        auto it = r_.find(name);
        return it == r_.end() ? std::string_view() : ToStd(it->value());
    }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& f) const override {
        for (const auto& field : r_) f(ToStd(field.name_string()), ToStd(field.value()));
    }
    std::string_view Body() const override { return r_.body().View(); }

private:
    const Request& r_;
};

// Stands in for a request that could not be read.
class UnreadRequest final : public RequestSource {
public:
    std::string_view Method() const override { return ""; }
    std::string_view Target() const override { return "/"; }
    std::string_view Header(std::string_view) const override { return {}; }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>&) const override {}
    std::string_view Body() const override { return {}; }
};

// Sends buffers whole; every call that moves bytes counts as progress. The
// client has the write limit to take some bytes, again after each progress;
// a client that takes none for that long is given up, its connection reset
// (and at the stop after kStalledWrite). Between sends, while the rest of the
// answer is produced, no deadline runs: that time is not the client's.
template <size_t N>
asio::awaitable<bool> SendAll(Connection& conn, std::array<asio::const_buffer, N> bufs) {
    size_t left = 0;
    for (const auto& b : bufs) left += b.size();
    boost::system::error_code ec;
    while (left > 0) {
        conn.Deadline(conn.write_limit);
        const size_t n = co_await conn.sock.async_write_some(bufs, asio::redirect_error(use_awaitable, ec));
        if (conn.Expired()) conn.Abort();
        if (ec || conn.Expired()) co_return false;
        left -= n;
        conn.progress = Clock::now();
        size_t skip = n;
        for (auto& b : bufs) {
            const size_t k = std::min(skip, b.size());
            b += k;
            skip -= k;
        }
    }
    conn.Deadline({});
    co_return true;
}

// The body of a streamed answer, straight to the socket; chunked when the
// length is not known.
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}
    asio::awaitable<Err> Write(std::string_view bytes) override {
        if (bytes.empty()) co_return Err{};
        written_ += bytes.size();
        bool ok;
        if (chunked_) {
            char size[24];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            ok = co_await SendAll<3>(conn_, {asio::buffer(size, static_cast<size_t>(n)), asio::buffer(bytes),
                                             asio::buffer("\r\n", 2)});
        } else {
            ok = co_await SendAll<1>(conn_, {asio::buffer(bytes)});
        }
        co_return ok ? Err{} : MakeError("the client is gone");
    }
    asio::awaitable<bool> Finish() {
        if (!chunked_) co_return true;
        co_return co_await SendAll<1>(conn_, {asio::buffer("0\r\n\r\n", 5)});
    }
    uint64_t Written() const { return written_; }

private:
    Connection& conn_;
    bool chunked_;
    uint64_t written_ = 0;
};

// How reading the next request ended.
struct NextRequestResult {
    enum Kind { Ready, Gone, Refused } kind = Gone;
    Err answer;         // Refused: the error to answer before closing
    bool plain = false;  // Refused outside the envelope (not a method of HTTP)
};

}  // namespace

class BeastServer final : public Server {
public:
    BeastServer(App& app, Runtime& rt) : app_(app), rt_(rt) {}

    Err Listen(std::string_view address) override;
    uint16_t Port() const override { return port_; }
    std::string Address() const override { return address_; }
    void Shutdown() override;

private:
    // What one session keeps between requests.
    struct Io {
        beast::flat_buffer buffer;
        std::string head;
        std::array<char, 512> first_bytes;
    };

    // Listening.
    Err Bind(tcp::endpoint& ep);
    asio::awaitable<void> Accept(Worker& w);
    // Serves an accepted connection; it counts as open from here on.
    void Serve(Worker& w, tcp::socket sock);
    // A connection's end: the last one while stopping wakes Shutdown.
    void Closed();

    // One connection: requests read, handled and answered one after the other.
    asio::awaitable<void> Session(Worker& w, std::shared_ptr<Connection> conn);
    asio::awaitable<NextRequestResult> NextRequest(Connection& conn, Io& io, Parser& parser, bool first);
    asio::awaitable<boost::system::error_code> WaitForBytes(Connection& conn, Io& io, bool first);
    asio::awaitable<boost::system::error_code> ReadInto(Connection& conn, Io& io, Parser& parser, bool whole);
    asio::awaitable<bool> Respond(Connection& conn, Ctx& c, bool head_only, bool keep_alive, std::string& head);
    void BuildHead(std::string& head, Ctx& c, bool keep_alive, bool chunked);
    asio::awaitable<void> AnswerUnread(Connection& conn, std::string_view ip, const NextRequestResult& refused,
                                       std::string& head);
    asio::awaitable<void> LingeringClose(Connection& conn);

    // The stop.
    // Closes idle connections; with `stalled`, those whose client takes no
    // bytes of its answer; with `reading`, those still receiving a request.
    static void CloseIdle(Worker& w, bool stalled, bool reading);
    // Runs `f` on each worker's own thread and waits until it has run there.
    void OnEveryWorker(const std::function<void(Worker&)>& f);

    std::chrono::seconds Limit(int64_t seconds) const {
        return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, 1LL << 31));
    }

    App& app_;
    Runtime& rt_;
    std::vector<std::unique_ptr<Worker>> workers_;
    uint16_t port_ = 0;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::mutex closed_lock_;
    std::condition_variable closed_;
};

std::unique_ptr<Server> Server::Make(App& app, Runtime& runtime) { return std::make_unique<BeastServer>(app, runtime); }

namespace {

// Many connections need many descriptors.
void RaiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The IPv4 endpoint of "host:port" (empty host: every interface; empty
// port: one the system picks).
std::pair<tcp::endpoint, Err> Resolve(std::string_view address) {
    const size_t colon = address.rfind(':');
    std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
    std::string port(colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1));
    if (host.empty()) host = "0.0.0.0";
    if (port.empty()) port = "0";
    boost::system::error_code ec;
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(tcp::v4(), host, port, ec);
    if (ec || results.empty()) {
        return {{}, MakeError("lookup " + host + ":" + port + ": " + (ec ? ec.message() : std::string("no IPv4 address")))};
    }
    return {results.begin()->endpoint(), Err{}};
}

Err ListenError(const tcp::endpoint& ep, const boost::system::error_code& ec) {
    return MakeError("listen tcp4 " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message());
}

// A plain bind first, so a port that someone else holds is an error even
// though the workers' sockets share the port among themselves. A port of 0
// becomes the one the system gave.
Err ProbeBind(tcp::endpoint& ep) {
    boost::system::error_code ec;
    asio::io_context io;
    tcp::acceptor probe(io);
    probe.open(tcp::v4(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (!ec) probe.listen(1, ec);
    if (ec) return ListenError(ep, ec);
    if (ep.port() == 0) ep.port(probe.local_endpoint().port());
    return {};
}

// A listening socket on `ep` that shares the port (SO_REUSEPORT); a port of
// 0 becomes the one the system gave, for the others to join.
boost::system::error_code OpenShared(tcp::acceptor& a, tcp::endpoint& ep) {
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        int one = 1;
        if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
            ec.assign(errno, boost::system::system_category());
    }
    if (!ec) a.bind(ep, ec);
    if (!ec && ep.port() == 0) ep.port(a.local_endpoint(ec).port());
    if (!ec) a.listen(4096, ec);
    return ec;
}

}  // namespace

Err BeastServer::Listen(std::string_view address) {
    RaiseFileLimit();
    // The address as configured comes first: what it was read as may not look like it ("8080" is 0.0.31.144:0).
    auto failed = [address](const Err& e) {
        return MakeError("failed to listen: address \"" + std::string(address) + "\": " + e.Text());
    };
    auto [ep, err] = Resolve(address);
    if (err) return failed(err);
    // Processes that share the port with their siblings cannot tell those from others.
    if (!app_.settings().shared_port) {
        if (Err e = ProbeBind(ep)) return failed(e);
    }
    if (Err e = Bind(ep)) return failed(e);
    port_ = ep.port();
    address_ = ep.address().to_string() + ":" + std::to_string(port_);
    for (auto& w : workers_) asio::co_spawn(*w->io, Accept(*w), asio::detached);
    return {};
}

// One acceptor per worker, all on the same port.
Err BeastServer::Bind(tcp::endpoint& ep) {
    for (size_t i = 0; i < rt_.Size(); ++i) {
        auto w = std::make_unique<Worker>();
        w->io = &rt_.Context(i);
        w->acceptor = std::make_unique<tcp::acceptor>(*w->io);
        if (const auto ec = OpenShared(*w->acceptor, ep)) {
            workers_.clear();
            return ListenError(ep, ec);
        }
        workers_.push_back(std::move(w));
    }
    return {};
}

asio::awaitable<void> BeastServer::Accept(Worker& w) {
    asio::steady_timer backoff(*w.io);
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket sock = co_await w.acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !w.acceptor->is_open()) co_return;
            // Out of descriptors and the like: wait a moment instead of spinning.
            backoff.expires_after(std::chrono::milliseconds(10));
            co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        if (app_.OpenConnections().load(std::memory_order_relaxed) >=
            static_cast<int64_t>(app_.settings().max_connections)) {
            sock.close(ec);
            continue;
        }
        Serve(w, std::move(sock));
    }
}

void BeastServer::Serve(Worker& w, tcp::socket sock) {
    app_.OpenConnections().fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<Connection>(std::move(sock), Limit(app_.settings().write_timeout_seconds));
    asio::co_spawn(*w.io, Session(w, std::move(conn)), asio::detached);
}

void BeastServer::BuildHead(std::string& head, Ctx& c, bool keep_alive, bool chunked) {
    head.clear();
    const int status = c.StatusCode();
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += StatusText(status);
    head += "\r\n";
    if (!app_.settings().server_name.empty()) {
        head += "Server: ";
        AppendHeaderValue(head, app_.settings().server_name);
        head += "\r\n";
    }
    head += "Date: ";
    head += HttpDate();
    if (status == 304) {
        // No content, and no length: a 304's Content-Length could only be
        // that of the answer it stands for (RFC 9110 §8.6).
        head += "\r\n";
    } else {
        head += "\r\nContent-Type: ";
        AppendHeaderValue(head, c.ContentType().empty() ? std::string_view("text/plain; charset=utf-8") : c.ContentType());
        if (chunked) {
            head += "\r\nTransfer-Encoding: chunked\r\n";
        } else {
            head += "\r\nContent-Length: ";
            head += std::to_string(c.Streaming() ? *c.StreamLength() : c.ResponseView().size());
            head += "\r\n";
        }
    }
    for (const auto& [k, v] : c.ResponseHeaders()) {
        AppendHeaderValue(head, k);
        head += ": ";
        AppendHeaderValue(head, v);
        head += "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
}

// Writes the answer; false when the connection cannot carry another one.
asio::awaitable<bool> BeastServer::Respond(Connection& conn, Ctx& c, bool head_only, bool keep_alive, std::string& head) {
    conn.Enter(Phase::Writing, {});
    conn.progress = Clock::now();
    const bool chunked = c.Streaming() && !c.StreamLength();
    BuildHead(head, c, keep_alive, chunked);
    if (!c.Streaming() || head_only) {
        co_return co_await SendAll<2>(conn, {asio::buffer(head), asio::buffer(head_only ? std::string_view() : c.ResponseView())});
    }
    if (!co_await SendAll<1>(conn, {asio::buffer(head)})) co_return false;
    // The status has gone out: a failure from here on can only cut the
    // answer short, and the connection with it.
    SocketBodyWriter body(conn, chunked);
    const BodyProducer produce = std::move(c.Stream());
    if (Err e = co_await produce(body)) co_return false;
    if (!chunked && body.Written() != *c.StreamLength()) co_return false;
    co_return co_await body.Finish();
}

asio::awaitable<void> BeastServer::AnswerUnread(Connection& conn, std::string_view ip, const NextRequestResult& refused,
                                           std::string& head) {
    UnreadRequest none;
    Ctx c(app_, none, ip);
    if (refused.plain) {
        const auto* h = refused.answer.As<HttpError>();
        c.Status(h ? h->Status() : 400);
        c.SendString(refused.answer.Text());
    } else {
        app_.HandleError(c, refused.answer);
    }
    if (co_await Respond(conn, c, false, false, head)) co_await LingeringClose(conn);
}

asio::awaitable<void> BeastServer::LingeringClose(Connection& conn) {
    // Let the client read the answer before the socket goes: stop sending,
    // then drain what it still sends for a little while.
    boost::system::error_code ec;
    conn.sock.shutdown(tcp::socket::shutdown_send, ec);
    conn.Enter(Phase::Closing, kLinger);
    std::array<char, 16384> drain;
    size_t total = 0;
    while (total < kLingerBytes && !conn.Expired()) {
        const size_t n = co_await conn.sock.async_read_some(asio::buffer(drain), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    conn.sock.close(ec);
}

// Waits for the first bytes of the next request without holding heap
// buffers: an idle connection costs its coroutine (with `first_bytes`) and
// its socket. The read tries the socket at once, so a request that has
// already arrived costs no wait.
asio::awaitable<boost::system::error_code> BeastServer::WaitForBytes(Connection& conn, Io& io, bool first) {
    const Settings& settings = app_.settings();
    io.buffer.shrink_to_fit();
    std::string().swap(io.head);
    // The first request is bounded like the rest of a head; later ones by
    // the idle time-out.
    conn.Enter(Phase::Idle, Limit(first ? settings.read_timeout_seconds : settings.idle_timeout_seconds));
    boost::system::error_code ec;
    const size_t n = co_await conn.sock.async_read_some(asio::buffer(io.first_bytes), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
        io.buffer.commit(asio::buffer_copy(io.buffer.prepare(std::max<size_t>(n, 4096)), asio::buffer(io.first_bytes, n)));
    }
    if (ec == asio::error::eof) ec = bhttp::error::end_of_stream;
    co_return ec;
}

// Feeds `parser` from the buffer, reading from the socket whenever it needs
// more, until the head (or, with `whole`, the whole request) is parsed.
// Beast's own composed reads cost more than the parsing itself; this loop is
// the same work done directly. Bytes the parser keeps without consuming them
// (a head, a chunk's size line, the trailer section) are bounded by the head
// limit.
asio::awaitable<boost::system::error_code> BeastServer::ReadInto(Connection& conn, Io& io, Parser& parser, bool whole) {
    const size_t hold_limit = app_.settings().head_limit;
    auto& buffer = io.buffer;
    boost::system::error_code ec;
    while (!(whole ? parser.is_done() : parser.is_header_done())) {
        if (buffer.size() > 0) {
            const size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!ec || (ec == bhttp::error::need_more && used > 0)) {
                ec = {};
                continue;
            }
            if (ec != bhttp::error::need_more) co_return ec;
            ec = {};
            if (buffer.size() >= hold_limit) co_return bhttp::error::header_limit;
        }
        const size_t room = std::max<size_t>(4096, std::min<size_t>(65536, buffer.capacity() - buffer.size()));
        const size_t n = co_await conn.sock.async_read_some(buffer.prepare(room), asio::redirect_error(use_awaitable, ec));
        if (conn.Expired()) co_return asio::error::timed_out;
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            parser.put_eof(ec);
            if (!ec) ec = bhttp::error::partial_message;
            co_return ec;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
    co_return ec;
}

asio::awaitable<NextRequestResult> BeastServer::NextRequest(Connection& conn, Io& io, Parser& parser, bool first) {
    const Settings& settings = app_.settings();
    const auto read_limit = Limit(settings.read_timeout_seconds);
    parser.header_limit(static_cast<std::uint32_t>(settings.head_limit));
    parser.body_limit(settings.body_limit);
    parser.get().body().Limit(settings.body_limit);

    boost::system::error_code ec;
    if (io.buffer.size() == 0) ec = co_await WaitForBytes(conn, io, first);
    if (ec) co_return NextRequestResult{};  // idle past its time, closed, or the stop
    // Until its head is complete a request is not in progress: the stop
    // closes it after a grace.
    conn.Enter(Phase::Head, read_limit);
    ec = co_await ReadInto(conn, io, parser, false);
    if (!ec && !KnownMethod(ToStd(parser.get().method_string()))) {
        co_return NextRequestResult{NextRequestResult::Refused, HttpError(400, "Invalid http method"), true};
    }
    if (!ec && !parser.is_done()) {
        conn.Enter(Phase::Body, read_limit);
        if (parser.get()[bhttp::field::expect] == "100-continue") {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(conn.sock, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
        }
        if (!ec) ec = co_await ReadInto(conn, io, parser, true);
    }
    if (!ec) co_return NextRequestResult{NextRequestResult::Ready};
    if (conn.dropped || ec == asio::error::operation_aborted) co_return NextRequestResult{};
    if (ec == asio::error::timed_out) co_return NextRequestResult{NextRequestResult::Refused, HttpError(408, "Request Timeout")};
    if (ec == bhttp::error::header_limit) {
        co_return NextRequestResult{NextRequestResult::Refused, HttpError(431, "Request Header Fields Too Large")};
    }
    if (ec == bhttp::error::body_limit) {
        co_return NextRequestResult{NextRequestResult::Refused, HttpError(413, "Request Entity Too Large")};
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
        co_return NextRequestResult{NextRequestResult::Refused, HttpError(400, ec.message())};
    }
    // End of stream, a reset or a request cut short: nobody to answer.
    co_return NextRequestResult{};
}

asio::awaitable<void> BeastServer::Session(Worker& w, std::shared_ptr<Connection> conn) {
    w.connections.push_front(conn.get());
    conn->registered = w.connections.begin();
    struct Leave {
        BeastServer& server;
        Worker& w;
        Connection& conn;
        ~Leave() {
            boost::system::error_code ec;
            conn.timer.cancel();
            conn.sock.close(ec);
            w.connections.erase(conn.registered);
            server.Closed();
        }
    } leave{*this, w, *conn};

    boost::system::error_code ec;
    conn->sock.set_option(tcp::no_delay(true), ec);
    const auto remote = conn->sock.remote_endpoint(ec);
    const std::string ip = ec ? std::string() : remote.address().to_string();

    Io io;
    for (bool first = true;; first = false) {
        if (io.buffer.size() == 0 && stopping_ && conn->sock.available(ec) == 0) break;
        Parser parser;
        const NextRequestResult next = co_await NextRequest(*conn, io, parser, first);
        if (next.kind == NextRequestResult::Gone) break;
        if (next.kind == NextRequestResult::Refused) {
            co_await AnswerUnread(*conn, ip, next, io.head);
            co_return;
        }

        const Request& req = parser.get();
        BeastRequest source(req);
        Ctx c(app_, source, ip);
        conn->Enter(Phase::Handling, {});
        co_await app_.Handle(c);

        const bool keep_alive = req.keep_alive() && !stopping_;
        if (!co_await Respond(*conn, c, req.method() == bhttp::verb::head, keep_alive, io.head)) co_return;
        if (!keep_alive) break;
    }
    conn->sock.shutdown(tcp::socket::shutdown_both, ec);
}

void BeastServer::OnEveryWorker(const std::function<void(Worker&)>& f) {
    std::vector<std::pair<Worker*, std::future<void>>> pending;
    for (auto& w : workers_) {
        if (w->io->get_executor().running_in_this_thread()) {
            f(*w);
            continue;
        }
        auto ran = std::make_shared<std::promise<void>>();
        pending.emplace_back(w.get(), ran->get_future());
        asio::post(*w->io, [wp = w.get(), f, ran] {
            f(*wp);
            ran->set_value();
        });
    }
    // A stopped worker never runs its posted work: the work is dropped with
    // its context.
    for (auto& [w, ran] : pending) {
        while (ran.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && !w->io->stopped()) {
        }
    }
}

void BeastServer::Closed() {
    // Counted by Serve.
    if (app_.OpenConnections().fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping_) {
        std::lock_guard<std::mutex> hold(closed_lock_);
        closed_.notify_all();
    }
}

void BeastServer::Shutdown() {
    stopping_ = true;
    // Once this returns no connection is accepted any more, and no work posted
    // here is left to run on a worker after the server is gone.
    OnEveryWorker([this](Worker& w) {
        // Connections the kernel has completed carry requests their clients
        // consider sent: take them before the listening socket goes.
        boost::system::error_code ec;
        w.acceptor->non_blocking(true, ec);
        while (!ec) {
            tcp::socket sock(*w.io);
            w.acceptor->accept(sock, ec);
            if (!ec) Serve(w, std::move(sock));
        }
        w.acceptor->close(ec);
        CloseIdle(w, false, false);
    });
    // Requests in progress finish and their connections close after
    // answering (the last one to close wakes this). Meanwhile answers nobody
    // takes, and requests still arriving after the grace, are given up.
    const auto grace_ends = Clock::now() + kReadingGrace;
    std::unique_lock<std::mutex> hold(closed_lock_);
    const auto all_closed = [this] { return app_.OpenConnections().load(std::memory_order_acquire) == 0; };
    while (!closed_.wait_for(hold, std::chrono::milliseconds(100), all_closed)) {
        hold.unlock();
        const bool reading = Clock::now() >= grace_ends;
        OnEveryWorker([reading](Worker& w) { CloseIdle(w, true, reading); });
        hold.lock();
    }
}

// A connection waiting for a request whose bytes have already arrived is
// read and answered first.
void BeastServer::CloseIdle(Worker& w, bool stalled, bool reading) {
    boost::system::error_code ec;
    const auto now = Clock::now();
    for (Connection* c : w.connections) {
        if (c->phase == Phase::Idle && c->sock.available(ec) == 0) c->Drop();
        if (stalled && c->phase == Phase::Writing && now - c->progress > kStalledWrite) c->Drop();
        if (reading && (c->phase == Phase::Head || c->phase == Phase::Body)) c->Drop();
    }
}


}  // namespace platform::http
