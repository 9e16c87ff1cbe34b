// Outgoing HTTP: one connection over TCP, or over TLS with the peer's
// certificate checked against the system's authorities and the host name;
// and a whole GET of a small document (a time-out over the whole exchange, a
// cap on the body).
#pragma once

#include "platform/core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::http {

namespace asio = boost::asio;

class ClientConnection {
public:
    explicit ClientConnection(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    ~ClientConnection() { Close(); }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Opens the connection (closing one that is open): the lookup, the
    // connect and the TLS handshake together within `timeout`, a step that
    // runs out failing with a time-out; on failure, the step that failed
    // ("lookup host", "connect", "TLS handshake") and why. The open stream has
    // no expiry.
    asio::awaitable<std::pair<std::string, boost::system::error_code>> Connect(const std::string& host,
                                                                               const std::string& port, bool secure,
                                                                               std::chrono::steady_clock::duration timeout);
    void Close();
    bool Open() const { return plain_.has_value() || tls_.has_value(); }

    // Runs `op` on the open stream, whichever kind it is.
    template <class Op>
    asio::awaitable<boost::system::error_code> OnStream(Op&& op) {
        if (tls_) co_return co_await op(*tls_);
        co_return co_await op(*plain_);
    }
    // The TCP stream under either kind (for its time-outs).
    boost::beast::tcp_stream& Lowest() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }

private:
    asio::any_io_executor ex_;
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

struct FetchLimits {
    std::chrono::milliseconds timeout{5000};  // the whole exchange, connecting included
    size_t max_body = 256 * 1024;             // a longer body is an error
};

struct FetchReply {
    int status = 0;
    std::string body;
    std::string cache_control;  // the header's value, empty when none
};

// GETs an http:// or https:// URL. An error when the URL is not one, when
// the server cannot be reached or answered in time, or when the body is
// longer than allowed; any status is a reply. A user name and password in
// the URL are neither sent nor written into the error.
asio::awaitable<std::pair<FetchReply, Err>> Fetch(asio::any_io_executor ex, std::string url, FetchLimits limits);

}  // namespace platform::http
