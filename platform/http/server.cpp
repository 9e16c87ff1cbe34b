// Listening: the address resolved and bound, one acceptor per worker on the
// shared port, and each accepted connection handed to its session.
#include "platform/http/server.hpp"

#include "platform/http/beast_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace platform::http {

std::unique_ptr<Server> Server::Make(App& app, Runtime& runtime) { return std::make_unique<detail::BeastServer>(app, runtime); }

namespace detail {

using asio::use_awaitable;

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

// One acceptor per worker, all on the same port, each opened on its own
// worker (whose reactor no other thread touches).
Err BeastServer::Bind(tcp::endpoint& ep) {
    for (size_t i = 0; i < rt_.Size(); ++i) {
        auto w = std::make_unique<Worker>();
        w->io = &rt_.Context(i);
        boost::system::error_code ec = asio::error::shut_down;
        rt_.RunOn(i, [&] {
            w->acceptor = std::make_unique<tcp::acceptor>(*w->io);
            ec = OpenShared(*w->acceptor, ep);
        });
        workers_.push_back(std::move(w));
        if (ec) {
            for (size_t j = 0; j < workers_.size(); ++j) rt_.RunOn(j, [&] { workers_[j]->acceptor.reset(); });
            workers_.clear();
            return ListenError(ep, ec);
        }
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
    const Settings& settings = app_.settings();
    const Pace pace{static_cast<uint64_t>(std::max<int64_t>(0, settings.write_min_rate)) *
                        static_cast<uint64_t>(std::max<int64_t>(1, settings.write_rate_window_seconds)),
                    TimeLimit(settings.write_rate_window_seconds)};
    auto conn = std::make_shared<Connection>(std::move(sock), TimeLimit(settings.write_timeout_seconds), pace);
    asio::co_spawn(*w.io, Session(w, std::move(conn)), asio::detached);
}

}  // namespace detail
}  // namespace platform::http
