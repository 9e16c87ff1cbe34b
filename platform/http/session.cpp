// A connection's requests, read, handled and answered one after the other:
// the wait for a request's first bytes, its head and body read under their
// deadlines, the answer written, and the lingering close after an error
// answer.
#include "platform/http/beast_server.hpp"
#include "platform/http/body_stream.hpp"
#include "platform/http/request_adaptor.hpp"
#include "platform/http/socket_writer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace platform::http::detail {

namespace bhttp = boost::beast::http;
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

// After an error answer the connection drains what the client still sends
// for this long (and this much) before it closes, so the client can read it.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64u << 20;

// What one session keeps between requests.
struct Io {
    boost::beast::flat_buffer buffer;
    std::string head;
    std::array<char, 512> first_bytes;
};

// How reading the next request ended.
struct NextRequestResult {
    enum Kind { Ready, Gone, Refused } kind = Gone;
    Err answer;         // Refused: the error to answer before closing
    bool plain = false;  // Refused outside the envelope (not a method of HTTP)
    bool streamed = false;  // Ready with its head only: the route reads the body as it arrives
};

// How far a read goes: to the end of the request's head, or of the request.
enum class ReadUntil : bool { Head, Whole };
// Whether an answer's body goes out, or its head alone (HEAD).
enum class AnswerBody : bool { Send, Omit };
// What the connection does once the answer has gone.
enum class AfterAnswer : bool { Close, KeepAlive };

// The status line and headers of the answer in `c`.
void BuildHead(std::string& head, Ctx& c, std::string_view server_name, AfterAnswer after, Framing framing) {
    head.clear();
    const int status = c.StatusCode();
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += StatusText(status);
    head += "\r\n";
    if (!server_name.empty()) {
        head += "Server: ";
        AppendHeaderValue(head, server_name);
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
        if (framing == Framing::Chunked) {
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
    if (after == AfterAnswer::Close) head += "Connection: close\r\n";
    head += "\r\n";
}

// Writes the answer, counting in `sent` the bytes of its body that went
// out; false when the connection cannot carry another one.
asio::awaitable<bool> Respond(Connection& conn, Ctx& c, const Settings& settings, AnswerBody body, AfterAnswer after,
                              std::string& head, uint64_t& sent) {
    conn.Answering();
    const Framing framing = c.Streaming() && !c.StreamLength() ? Framing::Chunked : Framing::Length;
    BuildHead(head, c, settings.server_name, after, framing);
    const bool head_only = body == AnswerBody::Omit;
    if (!c.Streaming() || head_only) {
        const std::string_view whole = head_only ? std::string_view() : c.ResponseView();
        const bool ok = co_await SendAll<2>(conn, {asio::buffer(head), asio::buffer(whole)});
        if (ok) sent = whole.size();
        co_return ok;
    }
    if (!co_await SendAll<1>(conn, {asio::buffer(head)})) co_return false;
    // The status has gone out: a failure from here on can only cut the
    // answer short, and the connection with it.
    SocketBodyWriter writer(conn, framing);
    const BodyProducer produce = std::move(c.Stream());
    const Err e = co_await produce(writer);
    sent = writer.Written();
    if (e) co_return false;
    if (framing == Framing::Length && writer.Written() != *c.StreamLength()) co_return false;
    co_return co_await writer.Finish();
}

asio::awaitable<void> LingeringClose(Connection& conn) {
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

// Answers a request that could not be read, and closes.
asio::awaitable<void> AnswerUnread(App& app, Connection& conn, std::string_view ip, const NextRequestResult& refused,
                                   std::string& head) {
    UnreadRequest none;
    Ctx c(app, none, ip);
    if (refused.plain) {
        const auto* h = refused.answer.As<HttpError>();
        c.Status(h ? h->Status() : 400);
        c.SendString(refused.answer.Text());
    } else {
        app.HandleError(c, refused.answer);
    }
    uint64_t sent = 0;
    if (co_await Respond(conn, c, app.settings(), AnswerBody::Send, AfterAnswer::Close, head, sent)) {
        co_await LingeringClose(conn);
    }
}

// Waits for the first bytes of the next request without holding heap
// buffers: an idle connection costs its coroutine (with `first_bytes`) and
// its socket. The read tries the socket at once, so a request that has
// already arrived costs no wait.
asio::awaitable<boost::system::error_code> WaitForBytes(Connection& conn, Io& io, const Settings& settings, bool first) {
    io.buffer.shrink_to_fit();
    std::string().swap(io.head);
    // The first request is bounded like the rest of a head; later ones by
    // the idle time-out.
    conn.Enter(Phase::Idle, TimeLimit(first ? settings.read_timeout_seconds : settings.idle_timeout_seconds));
    boost::system::error_code ec;
    const size_t n = co_await conn.sock.async_read_some(asio::buffer(io.first_bytes), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
        io.buffer.commit(asio::buffer_copy(io.buffer.prepare(std::max<size_t>(n, 4096)), asio::buffer(io.first_bytes, n)));
    }
    if (ec == asio::error::eof) ec = bhttp::error::end_of_stream;
    co_return ec;
}

// Feeds `parser` from the buffer, reading from the socket whenever it needs
// more, until the head (or the whole request) is parsed.
// Beast's own composed reads cost more than the parsing itself; this loop is
// the same work done directly. Bytes the parser keeps without consuming them
// (a head, a chunk's size line, the trailer section) are bounded by the head
// limit.
asio::awaitable<boost::system::error_code> ReadInto(Connection& conn, Io& io, Parser& parser, size_t hold_limit,
                                                    ReadUntil until) {
    auto& buffer = io.buffer;
    boost::system::error_code ec;
    while (!(until == ReadUntil::Whole ? parser.is_done() : parser.is_header_done())) {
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

// Reads the next request into `parser`.
asio::awaitable<NextRequestResult> NextRequest(Connection& conn, Io& io, Parser& parser, const App& app, bool first) {
    const Settings& settings = app.settings();
    const auto read_limit = TimeLimit(settings.read_timeout_seconds);
    parser.header_limit(static_cast<std::uint32_t>(settings.head_limit));
    // Until the head names its route, a body may declare the largest limit.
    parser.body_limit(app.LargestBodyLimit());
    parser.get().body().Limit(settings.body_limit);

    boost::system::error_code ec;
    if (io.buffer.size() == 0) ec = co_await WaitForBytes(conn, io, settings, first);
    if (ec) co_return NextRequestResult{};  // idle past its time, closed, or the stop
    // Until its head is complete a request is not in progress: the stop
    // closes it after a grace.
    conn.Enter(Phase::Head, read_limit);
    ec = co_await ReadInto(conn, io, parser, settings.head_limit, ReadUntil::Head);
    if (!ec && !KnownMethod(ToStd(parser.get().method_string()))) {
        co_return NextRequestResult{NextRequestResult::Refused, HttpError(400, "Invalid http method"), true};
    }
    BodyRule rule{settings.body_limit, false};
    if (!ec) {
        rule = app.BodyRuleFor(ToStd(parser.get().method_string()), ToStd(parser.get().target()));
        if (parser.content_length().value_or(0) > rule.limit) ec = bhttp::error::body_limit;
        parser.body_limit(rule.limit);
        parser.get().body().Limit(rule.limit);
    }
    if (!ec && rule.streamed) co_return NextRequestResult{NextRequestResult::Ready, {}, false, true};
    if (!ec && !parser.is_done()) {
        conn.Enter(Phase::Body, read_limit);
        if (parser.get()[bhttp::field::expect] == "100-continue") {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(conn.sock, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
        }
        if (!ec) ec = co_await ReadInto(conn, io, parser, settings.head_limit, ReadUntil::Whole);
    }
    if (!ec) co_return NextRequestResult{NextRequestResult::Ready};
    if (conn.dropped || ec == asio::error::operation_aborted) co_return NextRequestResult{};
    if (auto refusal = RefusalOf(ec)) co_return NextRequestResult{NextRequestResult::Refused, *refusal};
    // End of stream, a reset or a request cut short: nobody to answer.
    co_return NextRequestResult{};
}

}  // namespace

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
        const NextRequestResult next = co_await NextRequest(*conn, io, parser, app_, first);
        if (next.kind == NextRequestResult::Gone) break;
        if (next.kind == NextRequestResult::Refused) {
            co_await AnswerUnread(app_, *conn, ip, next, io.head);
            co_return;
        }

        const Request& req = parser.get();
        std::optional<StreamedRequestBody> streamed;
        if (next.streamed) streamed.emplace(*conn, io.buffer, parser, app_.settings());
        BeastRequest source(req, streamed ? &*streamed : nullptr);
        Ctx c(app_, source, ip);
        conn->Enter(Phase::Handling, {});
        const Clock::time_point read = app_.Logging() ? Clock::now() : Clock::time_point();
        co_await app_.Handle(c);

        // A streamed body its handler left unread ends the connection.
        const bool unread = streamed && !streamed->Finished();
        const AnswerBody body = req.method() == bhttp::verb::head ? AnswerBody::Omit : AnswerBody::Send;
        const AfterAnswer after = req.keep_alive() && !stopping_ && !unread ? AfterAnswer::KeepAlive : AfterAnswer::Close;
        uint64_t sent = 0;
        const bool carried = co_await Respond(*conn, c, app_.settings(), body, after, io.head, sent);
        if (app_.Logging()) app_.Answered(c, sent, Clock::now() - read, !carried);
        if (!carried) co_return;
        if (unread) co_return co_await LingeringClose(*conn);
        if (after == AfterAnswer::Close) break;
    }
    conn->sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace platform::http::detail
