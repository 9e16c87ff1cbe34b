/*
 * Opens outgoing connections over TCP or TLS and runs whole GETs on them. Fetch takes the URL
 * apart, has Connect open the stream, then sends the request and parses the answer through
 * AnyStream, which passes a read or write to tls_ or plain_, whichever is set. Connect reports a
 * failure as an error code with the name of the step, and Fetch words it as a message. Connect
 * must have succeeded before Lowest is called.
 */
#include "platform/http/client.hpp"

#include "platform/core/text.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <memory>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

bool IsIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Built on the first TLS connect and shared by later ones, so the authorities are set up once per
// process. A function's static is initialised thread-safely, so first connects may race.
ssl::context& TlsContext() {
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

// A lookup within `timeout`. A resolver has no expiry of its own, so a timer
// cancels it; the timer's handler holds the resolver, never this frame, and
// may run after the lookup is over (it then cancels nothing).
asio::awaitable<std::pair<tcp::resolver::results_type, boost::system::error_code>> Lookup(
    asio::any_io_executor ex, const std::string& host, const std::string& port, std::chrono::steady_clock::duration timeout) {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer timer(ex, timeout);
    timer.async_wait([resolver](const boost::system::error_code& e) {
        if (!e) resolver->cancel();
    });
    boost::system::error_code ec;
    auto results = co_await resolver->async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
    timer.cancel();
    // The timer's cancel reaches the lookup as operation_aborted; the caller is told of a time-out
    // instead.
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    co_return std::pair{std::move(results), ec};
}

}  // namespace

asio::awaitable<std::pair<std::string, boost::system::error_code>> ClientConnection::Connect(
    const std::string& host, const std::string& port, bool secure, std::chrono::steady_clock::duration timeout) {
    using Result = std::pair<std::string, boost::system::error_code>;
    // An old stream must go first: after a TLS connection, a new plain one would leave tls_ set,
    // and AnyStream tests tls_ before plain_.
    Close();
    // A point in time, so the steps share it: with 5 s given and 2 s spent on the lookup, connect
    // and handshake have 3 s left together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto [results, ec] = co_await Lookup(ex_, host, port, timeout);
    if (ec) co_return Result{"lookup " + host, ec};
    beast::tcp_stream stream(ex_);
    stream.expires_at(deadline);
    co_await stream.async_connect(results, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Result{"connect", ec};
    stream.expires_never();
    if (!secure) {
        plain_.emplace(std::move(stream));
        co_return Result{};
    }
    tls_.emplace(std::move(stream), TlsContext());
    if (!IsIpLiteral(host)) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    // Set before the handshake, which runs it: a valid chain alone would let a certificate issued
    // for another host pass.
    tls_->set_verify_callback(ssl::host_name_verification(host));
    beast::get_lowest_layer(*tls_).expires_at(deadline);
    co_await tls_->async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        // tls_ is already filled here, so without this Open would report a stream whose handshake
        // failed.
        Close();
        co_return Result{"TLS handshake", ec};
    }
    beast::get_lowest_layer(*tls_).expires_never();
    co_return Result{};
}

AnyStream::executor_type AnyStream::get_executor() const noexcept { return conn_.ex_; }

// The handlers complete on the connection's executor (the one its caller
// runs on): the type-erased handler's own executor cannot be asked to run a
// handler later rather than at once, which the TCP stream needs.
void AnyStream::ReadSome(asio::mutable_buffer buffer, Handler handler) {
    auto h = asio::bind_executor(conn_.ex_, std::move(handler));
    if (conn_.tls_) return conn_.tls_->async_read_some(buffer, std::move(h));
    if (conn_.plain_) return conn_.plain_->async_read_some(buffer, std::move(h));
    // Posted, so that the handler does not run inside the call that started the read.
    asio::post(conn_.ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::not_connected, 0); });
}

void AnyStream::WriteSome(const Gathered& buffers, Handler handler) {
    auto h = asio::bind_executor(conn_.ex_, std::move(handler));
    if (conn_.tls_) return conn_.tls_->async_write_some(buffers, std::move(h));
    if (conn_.plain_) return conn_.plain_->async_write_some(buffers, std::move(h));
    asio::post(conn_.ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::not_connected, 0); });
}

// May be called with nothing open. Shutdown errors go into ec and are dropped, since the stream is
// destroyed either way. The AnyStream itself stays valid and answers not_connected until the next
// Connect.
void ClientConnection::Close() {
    boost::system::error_code ec;
    if (tls_) {
        beast::get_lowest_layer(*tls_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*tls_).close();
    }
    if (plain_) {
        plain_->socket().shutdown(tcp::socket::shutdown_both, ec);
        plain_->close();
    }
    tls_.reset();
    plain_.reset();
}

// The arguments are taken by value because the coroutine can outlive the caller's strings: parsed
// is a view into url, which lives in the frame.
asio::awaitable<std::pair<FetchReply, Err>> Fetch(asio::any_io_executor ex, std::string url, FetchLimits limits,
                                                  std::string traceparent) {
    using Result = std::pair<FetchReply, Err>;
    // The URL's user name and password are neither sent nor written.
    const std::string shown = RedactUserInfo(url);
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->encoded_host().empty())
        co_return Result{{}, MakeError("GET \"" + shown + "\": not an http or https URL")};
    const bool secure = parsed->scheme() == "https";
    // Without the brackets of an IPv6 literal, [::1] becoming ::1, as the resolver and IsIpLiteral
    // need it; the Host header below keeps them, and a given port.
    const std::string host = parsed->host_address();
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
    // The encoded forms go out as the caller wrote them, so %2F does not become a slash. No path
    // and the query x=1 give /?x=1.
    std::string target(parsed->encoded_path());
    if (target.empty()) target = "/";
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
    auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
        return Result{{}, MakeError("GET \"" + shown + "\": " + std::string(what) + ": " + ec.message())};
    };

    ClientConnection conn(ex);
    // Connect removes its own expiry on success, so the limit is kept here too: if connecting took
    // 4 of 5 s, the exchange has 1 s.
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    auto [step, cerr] = co_await conn.Connect(host, port, secure, limits.timeout);
    if (cerr) co_return fail(step, cerr);

    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, std::string(parsed->encoded_host_and_port()));
    req.set(bhttp::field::user_agent, "portal/1.0");
    req.set(bhttp::field::accept, "application/json");
    if (!traceparent.empty()) req.set("traceparent", traceparent);
    req.keep_alive(false);
    bhttp::response_parser<bhttp::string_body> parser;
    // The parser refuses a declared length above the limit as well as a body that grows past it.
    parser.body_limit(limits.max_body);
    beast::flat_buffer buffer;
    // One deadline over the exchange: a server that sends its answer a byte
    // at a time cannot stretch it.
    conn.Lowest().expires_at(deadline);
    boost::system::error_code ec;
    co_await bhttp::async_write(conn.Stream(), req, asio::redirect_error(use_awaitable, ec));
    // Skipped after a failed write, so ec still holds the write's error below.
    if (!ec) co_await bhttp::async_read(conn.Stream(), buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::body_limit) co_return Result{{}, MakeError("GET \"" + shown + "\": the answer is longer than " +
                                                                       std::to_string(limits.max_body) + " bytes")};
    if (ec) co_return fail("request", ec);
    FetchReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.cache_control = std::string(parser.get()[bhttp::field::cache_control]);
    reply.body = std::move(parser.get().body());
    co_return Result{std::move(reply), Err{}};
}

}  // namespace platform::http
