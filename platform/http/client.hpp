// Outgoing HTTP: one connection over TCP, or over TLS with the peer's
// certificate checked against the system's authorities and the host name;
// and a whole GET of a small document (a time-out over the whole exchange, a
// cap on the body).
#pragma once

#include "platform/core/error.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::http {

namespace asio = boost::asio;

class ClientConnection;

// The open stream of a connection, over TCP or TLS, as one type: the reads
// and writes made on it (HTTP's, the Redis protocol's) are compiled once
// instead of once for each kind of stream. A read fills the first buffer it
// is given that has room, a write sends from the first sixteen (both may move
// fewer bytes than asked, as their callers expect of any stream).
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Gathered = std::array<asio::const_buffer, 16>;

    explicit AnyStream(ClientConnection& conn) : conn_(conn) {}
    executor_type get_executor() const noexcept;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](Handler h, asio::mutable_buffer b) { ReadSome(b, std::move(h)); }, token, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        Gathered gathered{};
        size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < gathered.size();
             ++it) {
            const asio::const_buffer b = *it;
            if (b.size() > 0) gathered[n++] = b;
        }
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](Handler h, const Gathered& g) { WriteSome(g, std::move(h)); }, token, gathered);
    }

private:
    void ReadSome(asio::mutable_buffer buffer, Handler handler);
    void WriteSome(const Gathered& buffers, Handler handler);

    ClientConnection& conn_;
};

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

    // The open stream, whichever kind it is.
    AnyStream& Stream() { return stream_; }
    // The TCP stream under either kind (for its time-outs).
    boost::beast::tcp_stream& Lowest() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }

private:
    friend class AnyStream;

    asio::any_io_executor ex_;
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
    AnyStream stream_{*this};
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
// A `traceparent`, when given, goes with the request.
asio::awaitable<std::pair<FetchReply, Err>> Fetch(asio::any_io_executor ex, std::string url, FetchLimits limits,
                                                  std::string traceparent = {});

}  // namespace platform::http
