// A request body read from its connection while it arrives, for a route
// whose body rule streams it; and what a failed read of a request answers.
// Internal to the server, for the file that reads requests (session.cpp),
// in an unnamed namespace like the request type it reads (request_body.hpp).
#pragma once

#include "platform/http/beast_server.hpp"
#include "platform/http/error.hpp"
#include "platform/http/request_body.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>
#include <string_view>
#include <utility>

namespace platform::http::detail {
namespace {

// The answer to a request whose head or body could not be read; none when
// nobody is left to answer (the client gone, the stop).
std::optional<Err> RefusalOf(const boost::system::error_code& ec) {
    namespace bhttp = boost::beast::http;
    if (ec == asio::error::timed_out) return HttpError(408, "Request Timeout");
    if (ec == bhttp::error::header_limit) return HttpError(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return HttpError(413, "Request Entity Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
        return HttpError(400, ec.message());
    }
    return std::nullopt;
}

// The body of a request whose head has been read, taken a piece at a time:
// at most kWindow bytes of it are held, besides the connection's read
// buffer. The client has the read time-out for each piece (restarted
// whenever bytes arrive); the time between pieces, while the handler works
// on one, is not the client's.
class StreamedRequestBody final : public BodySource {
public:
    static constexpr size_t kWindow = 256 * 1024;

    StreamedRequestBody(Connection& conn, boost::beast::flat_buffer& buffer, Parser& parser, const Settings& settings)
        : conn_(conn), buffer_(buffer), parser_(parser), settings_(settings) {
        parser_.get().body().Window(kWindow);
    }

    std::optional<uint64_t> Declared() const override {
        const auto n = parser_.content_length();
        return n ? std::optional<uint64_t>(*n) : std::nullopt;
    }
    // Whether the whole body has been read.
    bool Finished() const { return parser_.is_done(); }

    asio::awaitable<std::pair<std::string_view, Err>> Read() override {
        namespace bhttp = boost::beast::http;
        using Out = std::pair<std::string_view, Err>;
        boost::system::error_code ec;
        if (!asked_) {
            // The client that waits to be asked is asked once the handler reads.
            asked_ = true;
            if (parser_.get()[bhttp::field::expect] == "100-continue") {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(conn_.sock, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return Out{{}, MakeError("the client is gone")};
            }
        }
        BodyBytes& body = parser_.get().body();
        body.Drain();
        while (!parser_.is_done()) {
            if (buffer_.size() > 0) {
                const size_t used = parser_.put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec == bhttp::error::need_buffer) break;  // the window is full
                if (ec && ec != bhttp::error::need_more) co_return Failed(ec);
                if (!ec || used > 0) {
                    ec = {};
                    if (buffer_.size() == 0 && body.size() > 0) break;
                    continue;
                }
                ec = {};
                // A chunk's size line or the trailer kept whole: bounded like a head.
                if (buffer_.size() >= settings_.head_limit) co_return Failed(bhttp::error::header_limit);
            }
            if (body.size() > 0) break;  // what has arrived goes first
            conn_.Deadline(TimeLimit(settings_.read_timeout_seconds));
            const size_t n =
                co_await conn_.sock.async_read_some(buffer_.prepare(65536), asio::redirect_error(asio::use_awaitable, ec));
            conn_.Deadline({});
            if (conn_.Expired()) co_return Failed(asio::error::timed_out);
            if (ec) co_return Failed(ec == asio::error::eof ? bhttp::error::partial_message : ec);
            buffer_.commit(n);
        }
        co_return Out{body.View(), Err{}};
    }

private:
    std::pair<std::string_view, Err> Failed(const boost::system::error_code& ec) {
        if (auto refusal = RefusalOf(ec)) return {{}, *refusal};
        return {{}, MakeError("the client is gone: " + ec.message())};
    }

    Connection& conn_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    const Settings& settings_;
    bool asked_ = false;
};

}  // namespace
}  // namespace platform::http::detail
