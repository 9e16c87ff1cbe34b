// The HTTP/1.1 server on Beast: one acceptor per worker (SO_REUSEPORT), one
// coroutine per connection, keep-alive with an idle time-out, and a graceful
// shutdown that closes idle connections and waits for requests in progress.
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
#include <boost/beast/http/string_body.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::string_view kKnownMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                              "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool KnownMethod(std::string_view m) {
    for (auto k : kKnownMethods)
        if (k == m) return true;
    return false;
}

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

class BeastRequest final : public RequestSource {
public:
    explicit BeastRequest(const bhttp::request<bhttp::string_body>& r) : r_(r) {}
    std::string_view Method() const override { return ToStd(r_.method_string()); }
    std::string_view Target() const override { return ToStd(r_.target()); }
    std::string_view Header(std::string_view name) const override {
        auto it = r_.find(name);
        return it == r_.end() ? std::string_view() : ToStd(it->value());
    }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& f) const override {
        for (const auto& field : r_) f(ToStd(field.name_string()), ToStd(field.value()));
    }
    std::string_view Body() const override { return r_.body(); }

private:
    const bhttp::request<bhttp::string_body>& r_;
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

}  // namespace

struct Connection {
    tcp::socket* socket = nullptr;
    bool idle = false;
    // An answer being written, and when its last bytes left.
    bool writing = false;
    std::chrono::steady_clock::time_point progress;
};

namespace {
// Once the server stops, an answer whose client has taken no bytes for this
// long is given up, so that a client that never reads cannot hold up the stop.
constexpr auto kStalledWrite = std::chrono::seconds(3);
}  // namespace

struct Worker {
    asio::io_context* io = nullptr;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::list<Connection*> connections;
};

class Server {
public:
    Server(App& app, Runtime& rt) : app_(app), rt_(rt) {}

    Err Listen(std::string_view address);
    uint16_t Port() const { return port_; }
    void Shutdown();

private:
    asio::awaitable<void> Accept(Worker& w);
    asio::awaitable<void> Session(Worker& w, tcp::socket sock);
    asio::awaitable<bool> Write(tcp::socket& sock, Ctx& c, bool head_only, bool keep_alive, std::string& head,
                                Connection* conn = nullptr);
    asio::awaitable<void> AnswerUnread(tcp::socket& sock, std::string_view ip, const Err& err, std::string& head,
                                       Connection* conn = nullptr);
    asio::awaitable<void> LingeringClose(tcp::socket& sock);
    // Serves an accepted connection; it counts as open from here on.
    void Serve(Worker& w, tcp::socket sock);
    static void CloseIdle(Worker& w, bool stalled);
    // Runs `f` on each worker's own thread and waits until it has run there.
    void OnEveryWorker(const std::function<void(Worker&)>& f);

    App& app_;
    Runtime& rt_;
    std::vector<std::unique_ptr<Worker>> workers_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
};

Err Server::Listen(std::string_view address) {
    // Many connections need many descriptors.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    const size_t colon = address.rfind(':');
    std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
    std::string port(colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1));
    if (host.empty()) host = "0.0.0.0";
    if (port.empty()) port = "0";

    boost::system::error_code ec;
    asio::io_context resolve_io;
    tcp::resolver resolver(resolve_io);
    auto results = resolver.resolve(tcp::v4(), host, port, ec);
    if (ec || results.empty()) {
        return MakeError("failed to listen: lookup " + host + ":" + port + ": " +
                         (ec ? ec.message() : std::string("no IPv4 address")));
    }
    tcp::endpoint ep = results.begin()->endpoint();

    // A plain bind first, so a port that someone else holds is an error even
    // though the workers' sockets share the port among themselves. Processes
    // that share the port with their siblings cannot tell those from others.
    if (!app_.settings().shared_port) {
        tcp::acceptor probe(resolve_io);
        probe.open(tcp::v4(), ec);
        if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind(ep, ec);
        if (!ec) probe.listen(1, ec);
        if (ec) return MakeError("failed to listen: listen tcp4 " + ep.address().to_string() + ":" + port + ": " + ec.message());
        if (ep.port() == 0) ep.port(probe.local_endpoint().port());
    }

    for (size_t i = 0; i < rt_.Size(); ++i) {
        auto w = std::make_unique<Worker>();
        w->io = &rt_.Context(i);
        w->acceptor = std::make_unique<tcp::acceptor>(*w->io);
        auto& a = *w->acceptor;
        a.open(tcp::v4(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) {
            int one = 1;
            if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
                ec.assign(errno, boost::system::system_category());
        }
        if (!ec) a.bind(ep, ec);
        if (!ec && ep.port() == 0) ep.port(a.local_endpoint(ec).port());  // the others join the first
        if (!ec) a.listen(4096, ec);
        if (ec) {
            workers_.clear();
            return MakeError("failed to listen: listen tcp4 " + ep.address().to_string() + ":" + std::to_string(ep.port()) +
                             ": " + ec.message());
        }
        workers_.push_back(std::move(w));
    }
    port_ = ep.port();

    if (app_.settings().print_routes) {
        const char* term = std::getenv("TERM");
        const char* no_color = std::getenv("NO_COLOR");
        const bool colour = ::isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb") &&
                            !(no_color && std::string_view(no_color) == "1");
        const std::string table = app_.RouteTable(colour);
        std::fwrite(table.data(), 1, table.size(), stdout);
        std::fflush(stdout);
    }

    for (auto& w : workers_) asio::co_spawn(*w->io, Accept(*w), asio::detached);
    return {};
}

asio::awaitable<void> Server::Accept(Worker& w) {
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

void Server::Serve(Worker& w, tcp::socket sock) {
    app_.OpenConnections().fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(*w.io, Session(w, std::move(sock)), asio::detached);
}

asio::awaitable<bool> Server::Write(tcp::socket& sock, Ctx& c, bool head_only, bool keep_alive, std::string& head,
                                   Connection* conn) {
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
    head += "\r\nContent-Type: ";
    AppendHeaderValue(head, c.ContentType().empty() ? std::string_view("text/plain; charset=utf-8") : c.ContentType());
    head += "\r\nContent-Length: ";
    head += std::to_string(c.ResponseBody().size());
    head += "\r\n";
    for (const auto& [k, v] : c.ResponseHeaders()) {
        AppendHeaderValue(head, k);
        head += ": ";
        AppendHeaderValue(head, v);
        head += "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";

    // Written with write_some directly: an answer usually leaves in one call.
    // Every call that moves bytes counts as progress (see kStalledWrite).
    if (conn) {
        conn->writing = true;
        conn->progress = std::chrono::steady_clock::now();
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           asio::buffer(head_only ? std::string_view() : std::string_view(c.ResponseBody()))};
    size_t left = bufs[0].size() + bufs[1].size();
    boost::system::error_code ec;
    while (left > 0) {
        const size_t n = co_await sock.async_write_some(bufs, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        left -= n;
        if (conn) conn->progress = std::chrono::steady_clock::now();
        size_t skip = n;
        for (auto& b : bufs) {
            const size_t k = std::min(skip, b.size());
            b += k;
            skip -= k;
        }
    }
    if (conn) conn->writing = false;
    co_return !ec;
}

asio::awaitable<void> Server::AnswerUnread(tcp::socket& sock, std::string_view ip, const Err& err, std::string& head,
                                           Connection* conn) {
    UnreadRequest none;
    Ctx c(app_, none, ip);
    app_.HandleError(c, err);
    co_await Write(sock, c, false, false, head, conn);
    co_await LingeringClose(sock);
}

asio::awaitable<void> Server::LingeringClose(tcp::socket& sock) {
    // Let the client read the answer before the socket goes: stop sending, then
    // drain what it still sends for a little while.
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(sock.get_executor());
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&sock](boost::system::error_code e) {
        if (!e) {
            boost::system::error_code ignore;
            sock.cancel(ignore);
        }
    });
    std::array<char, 16384> drain;
    size_t total = 0;
    while (total < (64u << 20)) {
        const size_t n = co_await sock.async_read_some(asio::buffer(drain), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    timer.cancel();
    sock.close(ec);
}

// Feeds `parser` from `buffer`, reading from the socket whenever it needs more,
// until the head (or, with `whole`, the whole request) is parsed. Beast's own
// composed reads cost more than the parsing itself; this loop is the same
// work done directly.
template <class Parser>
asio::awaitable<boost::system::error_code> ReadInto(tcp::socket& sock, beast::flat_buffer& buffer, Parser& parser,
                                                    bool whole) {
    boost::system::error_code ec;
    while (!(whole ? parser.is_done() : parser.is_header_done())) {
        if (buffer.size() > 0) {
            const size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!ec) continue;
            if (ec != bhttp::error::need_more) co_return ec;
            ec = {};
        }
        const size_t room = std::max<size_t>(4096, std::min<size_t>(65536, buffer.capacity() - buffer.size()));
        const size_t n = co_await sock.async_read_some(buffer.prepare(room), asio::redirect_error(use_awaitable, ec));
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

asio::awaitable<void> Server::Session(Worker& w, tcp::socket sock) {
    auto& open = app_.OpenConnections();  // counted by Serve
    Connection conn;
    conn.socket = &sock;
    w.connections.push_front(&conn);
    auto self = w.connections.begin();
    struct Leave {
        Worker& w;
        std::list<Connection*>::iterator it;
        std::atomic<int64_t>& open;
        ~Leave() {
            w.connections.erase(it);
            open.fetch_sub(1, std::memory_order_release);
        }
    } leave{w, self, open};

    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    const auto remote = sock.remote_endpoint(ec);
    const std::string ip = ec ? std::string() : remote.address().to_string();

    const Settings& settings = app_.settings();
    beast::flat_buffer buffer;
    std::string head;
    std::array<char, 512> first_bytes;
    asio::steady_timer idle_timer(sock.get_executor());
    bool first = true;

    while (true) {
        // Until its head is complete a request is not in progress: shutdown
        // closes the connection. Waiting for the first byte of the next
        // request is what the idle time-out bounds.
        conn.idle = true;
        if (buffer.size() == 0 && stopping_ && sock.available(ec) == 0) break;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(settings.head_limit));
        parser.body_limit(settings.body_limit);

        if (buffer.size() == 0) {
            // The wait for the next request holds no heap buffers: an idle
            // connection costs its coroutine (with `first_bytes`) and socket.
            // The read tries the socket at once, so a request that has already
            // arrived costs no wait.
            buffer.shrink_to_fit();
            std::string().swap(head);
            const bool timed = !first && settings.idle_timeout_seconds > 0;
            if (timed) {
                idle_timer.expires_after(std::chrono::seconds(std::min<int64_t>(settings.idle_timeout_seconds, 1LL << 31)));
                idle_timer.async_wait([&sock](boost::system::error_code e) {
                    if (!e) {
                        boost::system::error_code ignore;
                        sock.cancel(ignore);
                    }
                });
            }
            const size_t n = co_await sock.async_read_some(asio::buffer(first_bytes), asio::redirect_error(use_awaitable, ec));
            if (timed) idle_timer.cancel();
            if (n > 0) buffer.commit(asio::buffer_copy(buffer.prepare(std::max<size_t>(n, 4096)), asio::buffer(first_bytes, n)));
            if (ec == asio::error::eof) ec = bhttp::error::end_of_stream;
        }
        first = false;
        if (!ec) ec = co_await ReadInto(sock, buffer, parser, false);
        conn.idle = false;
        if (ec == asio::error::operation_aborted || (ec && stopping_)) co_return;
        if (!ec && !KnownMethod(ToStd(parser.get().method_string()))) {
            // Not a method of HTTP/1.1: a plain answer, outside the envelope.
            UnreadRequest none;
            Ctx c(app_, none, ip);
            c.Status(400);
            c.SendString("Invalid http method");
            co_await Write(sock, c, false, false, head, &conn);
            co_await LingeringClose(sock);
            co_return;
        }
        if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(sock, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        }
        if (!ec && !parser.is_done()) ec = co_await ReadInto(sock, buffer, parser, true);
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await AnswerUnread(sock, ip, HttpError(431, "Request Header Fields Too Large"), head, &conn);
            } else if (ec == bhttp::error::body_limit) {
                co_await AnswerUnread(sock, ip, HttpError(413, "Request Entity Too Large"), head, &conn);
            } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
                       ec != bhttp::error::partial_message) {
                co_await AnswerUnread(sock, ip, HttpError(400, ec.message()), head, &conn);
            }
            // End of stream, a reset or a request cut short: nobody to answer.
            co_return;
        }

        auto& req = parser.get();
        BeastRequest source(req);
        Ctx c(app_, source, ip);

        // A multipart body of declared length is split into its parts now; a
        // malformed one never reaches a handler.
        bool handled = false;
        if (req.find(bhttp::field::content_length) != req.end()) {
            if (auto boundary = MultipartBoundary(ToStd(req[bhttp::field::content_type]))) {
                MultipartForm form;
                if (Err e = ParseMultipart(req.body(), *boundary, form)) {
                    app_.HandleError(c, HttpError(400, e.Text()));
                    handled = true;
                } else {
                    c.SetForm(std::move(form));
                }
            }
        }
        if (!handled) co_await app_.Handle(c);

        const bool keep_alive = req.keep_alive() && !stopping_ && !handled;
        const bool ok = co_await Write(sock, c, ToStd(req.method_string()) == "HEAD", keep_alive, head, &conn);
        if (!ok) co_return;
        if (!keep_alive) {
            if (handled) co_await LingeringClose(sock);
            break;
        }
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

void Server::OnEveryWorker(const std::function<void(Worker&)>& f) {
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

void Server::Shutdown() {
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
        CloseIdle(w, false);
    });
    // Requests in progress finish and their connections close after answering.
    while (app_.OpenConnections().load(std::memory_order_acquire) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Connections that became idle since, and answers nobody takes: close them as well.
        OnEveryWorker([](Worker& w) { CloseIdle(w, true); });
    }
}

// Closes the connections waiting for a request (one whose bytes have already
// arrived is read and answered first) and, with `stalled`, those whose
// client has stopped taking its answer.
void Server::CloseIdle(Worker& w, bool stalled) {
    boost::system::error_code ec;
    const auto now = std::chrono::steady_clock::now();
    for (Connection* c : w.connections) {
        if (c->idle && c->socket->available(ec) == 0) c->socket->cancel(ec);
        if (stalled && c->writing && now - c->progress > kStalledWrite) c->socket->cancel(ec);
    }
}


// ---------------------------------------------------------------- App

App::App(Settings settings) : settings_(std::move(settings)) {}
App::~App() = default;

Err App::Listen(std::string_view address, Runtime& runtime) {
    server_ = std::make_unique<Server>(*this, runtime);
    Err e = server_->Listen(address);
    if (e) server_.reset();
    return e;
}

uint16_t App::Port() const { return server_ ? server_->Port() : 0; }

void App::Shutdown() {
    stopping_ = true;
    if (server_) server_->Shutdown();
}

}  // namespace platform::http
