// Writing an answer's bytes to a connection's socket under its write limit.
// Internal to the server, for the file that writes answers (session.cpp).
// Its pieces stand in an unnamed namespace, as they would in that file: the
// compiler takes them as the file's own and inlines a send into its one
// caller, as it does with the file's functions.
#pragma once

#include "platform/core/error.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/ctx.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace platform::http::detail {
namespace {

// Sends buffers whole; every call that moves bytes counts as progress. The
// client has the write limit to take some bytes, again after each progress,
// and must keep to the connection's pace; a client that takes none for that
// long, or too few, is given up, its connection reset (and at the stop after
// a few seconds). Between sends, while the rest of the answer is produced, no
// deadline runs and the pace's clock stands: that time is not the client's.
template <size_t N>
asio::awaitable<bool> SendAll(Connection& conn, std::array<asio::const_buffer, N> bufs) {
    size_t left = 0;
    for (const auto& b : bufs) left += b.size();
    boost::system::error_code ec;
    while (left > 0) {
        conn.Sending();
        const size_t n = co_await conn.sock.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
        const bool kept_pace = conn.Sent(n);
        if (conn.Expired() || !kept_pace) conn.Abort();
        if (ec || conn.Expired() || !kept_pace) co_return false;
        left -= n;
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

// How an answer's body ends: where its Content-Length says, or with the
// last chunk.
enum class Framing : bool { Length, Chunked };

// The body of a streamed answer, straight to the socket.
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(Connection& conn, Framing framing) : conn_(conn), chunked_(framing == Framing::Chunked) {}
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

}  // namespace
}  // namespace platform::http::detail
