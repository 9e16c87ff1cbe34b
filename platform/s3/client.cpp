// The S3 client's transport: Beast over the shared outgoing connection (TCP
// or TLS). The only translation unit of the client that includes Beast.
#include "platform/s3/client.hpp"

#include "platform/core/text.hpp"
#include "platform/core/time.hpp"
#include "platform/core/utf8.hpp"
#include "platform/http/client.hpp"
#include "platform/http/conditional.hpp"
#include "platform/xml/xml.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <array>
#include <optional>
#include <vector>

namespace platform::s3 {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Set anew for the connect, for sending a request, for waiting on its reply and for each piece
// ReadSome reads. A long download is thus bounded per piece and not in total, while one request's
// whole body must leave within it.
constexpr auto kTimeout = std::chrono::seconds(30);
// The most of a store's reply that is read into memory, but for an
// object's own bytes (which are read piece by piece).
constexpr size_t kMaxReplyBytes = 1 << 20;

// UTC in the compact form signing uses: eight digits of date, "T", six digits of time, "Z", so 16
// characters and the terminator fit in `buf`. gmtime_r fills the local `tm`, where gmtime would
// share one static buffer between threads.
std::string AmzDate() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------- checks

Err CheckBucketName(std::string_view bucket) {
    // Trimming serves this test alone: a name of blanks counts as empty, while a name with blanks
    // around it goes on and fails the character test below.
    if (platform::TrimSpace(bucket).empty()) return MakeError("Bucket name cannot be empty");
    if (bucket.size() < 3) return MakeError("Bucket name cannot be shorter than 3 characters");
    if (bucket.size() > 63) return MakeError("Bucket name cannot be longer than 63 characters");
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return MakeError("Bucket name contains invalid characters");
    }
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // front() and back() need a non-empty name, which the length test above has ensured. "." and
    // "-" pass the character loop but may not begin or end the name.
    if (!alnum(bucket.front()) || !alnum(bucket.back()))
        return MakeError("Bucket name must start and end with a letter or digit");
    // Single dots may separate labels, but "a..b" gets through all the tests above and is refused
    // here.
    if (bucket.find("..") != std::string_view::npos) return MakeError("Bucket name contains invalid characters");
    return {};
}

// The limit counts bytes, not characters: 400 characters of three bytes each make 1200 and are
// refused.
Err CheckObjectName(std::string_view name) {
    if (platform::TrimSpace(name).empty()) return MakeError("Object name cannot be empty");
    if (name.size() > 1024) return MakeError("Object name cannot be longer than 1024 characters");
    if (!utf8::Valid(name)) return MakeError("Object name with non UTF-8 strings are not supported");
    return {};
}

// Splits "host" or "host:port", or a bracketed IPv6 address with an optional port, into its parts.
// `host` and `port` are written after the last check, so a failure leaves them as they were.
Err ParseEndpoint(std::string_view endpoint, bool secure, std::string& host, std::string& port) {
    if (endpoint.empty()) return MakeError("Endpoint cannot be empty");
    auto bad = [&](std::string_view why) {
        return MakeError("Endpoint \"" + std::string(endpoint) + "\" " + std::string(why));
    };
    // The endpoint is later pasted unescaped into URLs and, through the host, into the Host
    // header, so separators, blanks, control characters and non-ASCII bytes stop here. The cast
    // matters where char is signed: a byte such as 0xC3 would otherwise compare as negative.
    for (char c : endpoint) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ' ||
            static_cast<unsigned char>(c) >= 0x7f)
            return bad("must be host or host:port, without a scheme or a path");
    }
    std::string_view h = endpoint, p;
    bool has_port = false;
    if (endpoint.front() == '[') {
        const size_t close = endpoint.find(']');
        if (close == std::string_view::npos) return bad("has an unclosed IPv6 address");
        // The brackets are dropped, since the resolver and the address parser want the bare
        // address; Client::New puts them back for the Host header. With "]" at index 4, the three
        // characters at 1 to 3 are taken.
        h = endpoint.substr(1, close - 1);
        const std::string_view rest = endpoint.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return bad("must be host or host:port, without a scheme or a path");
            p = rest.substr(1);
            has_port = true;
        }
        boost::system::error_code ec;
        asio::ip::make_address_v6(std::string(h), ec);
        if (ec) return bad("has an invalid IPv6 address");
    } else {
        // The last colon splits off the port. An IPv6 address without brackets keeps its other
        // colons in `h`, and the host's character test then refuses it.
        const size_t colon = endpoint.rfind(':');
        if (colon != std::string_view::npos) {
            h = endpoint.substr(0, colon);
            p = endpoint.substr(colon + 1);
            has_port = true;
        }
        if (h.empty()) return bad("has no host");
        for (char c : h) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
                return bad("does not follow ip address or domain name standards");
        }
    }
    // `has_port` tells "store" from "store:": the first takes the scheme's default port, the
    // second is an error.
    if (has_port) {
        if (p.empty()) return bad("has an empty port");
        // Five digits at most keep `v` at 99999 or less, so the sum below cannot overflow before
        // the range is tested.
        if (p.size() > 5) return bad("has an invalid port");
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return bad("has an invalid port");
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v == 0 || v > 65535) return bad("has an invalid port");
    }
    host.assign(h);
    port = p.empty() ? (secure ? "443" : "80") : std::string(p);
    return {};
}

// The default region is expressed by an empty body, not by naming it; MakeBucket then signs the
// hash of no bytes and sends a Content-Length of 0.
std::string CreateBucketBody(std::string_view region) {
    if (region.empty() || region == kDefaultRegion) return {};
    return "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           platform::xml::Escape(region) + "</LocationConstraint></CreateBucketConfiguration>";
}

// An element that is absent is expected to come back as empty text; ReplyError takes two empty
// texts as a sign to go by the status instead.
std::pair<std::string, std::string> ParseErrorBody(std::string_view xml) {
    return {platform::xml::FirstText(xml, "Code"), platform::xml::FirstText(xml, "Message")};
}

// ---------------------------------------------------------------- transport

struct Client::Impl {
    // One connection and the state of the exchange on it. Do signs a request, connects when needed
    // and hands it to Exchange, which either reads the whole reply or stops after the head and
    // leaves the parser in `download` for ReadSome. `conn`, `buffer` and `download` are shared
    // without a lock, so one request, its download included, must be finished or closed before the
    // next begins.
    explicit Impl(asio::any_io_executor executor) : conn(std::move(executor)) {}

    // `endpoint` is the text as given, used in messages; `host` has no brackets and is what the
    // connection resolves; `host_header` is both sent and signed.
    std::string endpoint, host, port, host_header;
    std::string traceparent;  // sent with every request when set; not signed
    Options opts;
    platform::http::ClientConnection conn;
    // Outlives a single read on purpose: reading a head may also bring in the first bytes of the
    // body, which the next ReadSome must find here.
    beast::flat_buffer buffer;
    // The reply whose body is being read piece by piece (an object's bytes).
    std::optional<bhttp::response_parser<bhttp::buffer_body>> download;

    // What is kept of a reply once its parser is gone. `body` stays empty after a head-only
    // exchange, and `length` is 0 when the store sends no Content-Length.
    struct Reply {
        int status = 0;
        std::string reason;
        std::string body;
        uint64_t length = 0;  // Content-Length
        std::string etag, last_modified, content_range;

        // A template because the two ways of reading give messages with different body types. The
        // values are copied, as the message may go before the Reply does; a missing header gives
        // an empty string.
        template <class Fields>
        void Take(const Fields& res) {
            etag = std::string(res[bhttp::field::etag]);
            last_modified = std::string(res[bhttp::field::last_modified]);
            content_range = std::string(res[bhttp::field::content_range]);
        }

        // What the reply says of the whole object.
        ObjectInfo Info(uint64_t size) const {
            // The size comes from the caller because Content-Length counts just the part in a
            // range reply. An ETag that is not well formed is left out, so it cannot be sent back
            // later as a condition.
            ObjectInfo info;
            info.Size = size;
            if (platform::http::ValidEntityTag(etag)) info.ETag = etag;
            info.LastModified = platform::http::ParseHttpDate(last_modified);
            return info;
        }
    };

    std::string Url(const std::string& target) const {
        return std::string(opts.Secure ? "https://" : "http://") + endpoint + target;
    }

    std::string Region() const { return opts.Region.empty() ? std::string(kDefaultRegion) : opts.Region; }

    // The three go together: bytes or a half-read parser left from the old connection would
    // corrupt the first reply on the next one.
    void Close() {
        conn.Close();
        download.reset();
        buffer.clear();
    }

    // Starts from a clean state even when a dead connection is still held. `step` is the stage the
    // connection reports as failed, and it goes into the message.
    asio::awaitable<Err> Connect(std::string_view method, const std::string& target) {
        Close();
        auto [step, ec] = co_await conn.Connect(host, port, opts.Secure, kTimeout);
        if (ec) co_return Fail(method, target, step, ec);
        co_return Err{};
    }

    Err Fail(std::string_view method, const std::string& target, std::string_view what,
             const boost::system::error_code& ec) const {
        std::string m(method);
        return MakeError(m + " \"" + Url(target) + "\": " + std::string(what) + ": " + ec.message());
    }

    // Sends `req` and reads the reply: its head only with `head_only` (the
    // body is then read by ReadSome), else whole, its body up to
    // kMaxReplyBytes (a store's answers to everything but an object's bytes
    // are small; a longer one is an error, not memory spent).
    asio::awaitable<boost::system::error_code> Exchange(bhttp::request<bhttp::span_body<const char>>& req,
                                                        bool head_request, bool head_only, Reply& out, bool& keep) {
        boost::system::error_code ec;
        auto& s = conn.Stream();
        conn.Lowest().expires_after(kTimeout);
        co_await bhttp::async_write(s, req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        // The deadline is renewed so that the time spent sending a large body is not taken from
        // the wait for the answer.
        conn.Lowest().expires_after(kTimeout);
        if (head_only) {
            // A Beast parser serves a single message, so a new one is made for each reply.
            download.emplace();
            // Beast's default limit would refuse large objects. None is needed here, because the
            // body goes through the caller's own buffer piece by piece.
            download->body_limit(boost::none);
            co_await bhttp::async_read_header(s, buffer, *download, asio::redirect_error(use_awaitable, ec));
            // Returning before `out` is filled keeps its status at 0, which Do takes to mean that
            // there is no usable reply.
            if (ec) co_return ec;
            const auto& res = download->get();
            out.status = static_cast<int>(res.result_int());
            out.reason = std::string(res.reason());
            out.length = download->content_length().value_or(0);
            out.Take(res);
            keep = res.keep_alive();
            co_return ec;
        }
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(kMaxReplyBytes);
        // A reply to HEAD may carry the Content-Length of a body that never comes. Without skip
        // the parser would wait for those bytes until the deadline.
        if (head_request) parser.skip(true);
        co_await bhttp::async_read(s, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        // The connection may now lie idle until the next request, and this deadline must not run
        // on into that time.
        conn.Lowest().expires_never();
        // Taken from the parser before release() moves the message out. For HEAD this is the
        // object's size, which StatObject reports.
        out.length = parser.content_length().value_or(0);
        auto res = parser.release();
        out.status = static_cast<int>(res.result_int());
        out.reason = std::string(res.reason());
        out.body = std::move(res.body());
        out.Take(res);
        keep = res.keep_alive();
        co_return ec;
    }

    // Sends one signed request; a connection the store has closed meanwhile
    // is opened again once. With `head_only` the reply's body is left to
    // ReadSome.
    asio::awaitable<std::pair<Reply, Err>> Do(std::string_view method, const std::string& path, std::string_view body,
                                              std::string_view region, bool head_only = false,
                                              std::vector<std::pair<bhttp::field, std::string>> extra = {},
                                              std::vector<std::pair<std::string, std::string>> query = {}) {
        const std::string payload_hash = body.empty() ? std::string(kEmptySha256) : Sha256Hex(body);
        // Taken once, since the header sent and the text signed must carry the same second; two
        // calls could fall on either side of a tick.
        const std::string date = AmzDate();
        // Built before `query` is moved into `sr` below. The query is sent in its canonical
        // encoding, the form in which it is signed.
        const std::string target = query.empty() ? path : path + "?" + CanonicalQuery(query);
        SignRequest sr;
        sr.method = method;
        sr.path = path;
        sr.query = std::move(query);
        // These are the signed headers, and the request below must send the same values or the
        // store will reject the signature. The fields of `extra`, the content type and the
        // traceparent are not among them, so they can change without touching the signature.
        sr.headers = {{"host", host_header}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", date}};
        if (!opts.Creds.SessionToken.empty()) sr.headers.emplace_back("x-amz-security-token", opts.Creds.SessionToken);
        sr.payload_hash = payload_hash;
        sr.amz_date = date;
        sr.region = region;

        // The body is sent from where it is, never copied.
        bhttp::request<bhttp::span_body<const char>> req;
        req.method_string(method);
        req.target(target);
        req.version(11);
        req.set(bhttp::field::host, host_header);
        req.set(bhttp::field::user_agent, "portal-s3/1.0");
        req.set("x-amz-content-sha256", payload_hash);
        req.set("x-amz-date", date);
        if (!opts.Creds.SessionToken.empty()) req.set("x-amz-security-token", opts.Creds.SessionToken);
        req.set(bhttp::field::authorization, Authorization(sr, opts.Creds));
        // set() replaces a field of the same name, so an extra field overrides what was set above
        // it; for PUT the content type below overrides an extra one in turn.
        for (const auto& [field, value] : extra) req.set(field, value);
        if (!traceparent.empty()) req.set("traceparent", traceparent);
        // Other methods send no body: bytes passed with a GET or DELETE would be hashed and signed
        // but not sent, so callers give those an empty one.
        if (method == "PUT" || method == "POST") {
            if (method == "PUT") req.set(bhttp::field::content_type, "application/octet-stream");
            // The span points into the caller's memory, which must stay alive and unchanged until
            // Do has finished, a second attempt included.
            req.body() = boost::span<const char>(body.data(), body.size());
            // Sets Content-Length, also to 0 for an empty PUT or POST.
            req.prepare_payload();
        }
        req.keep_alive(true);

        const bool head_request = method == "HEAD";
        // At most two rounds. On a kept connection that fails, round 0 closes it and goes on;
        // round 1 then finds it closed, connects and returns whatever comes of that. A connection
        // that was new in round 0 gets no second try.
        for (int attempt = 0;; ++attempt) {
            const bool reused = conn.Open();
            if (!reused) {
                if (Err e = co_await Connect(method, target)) co_return std::pair<Reply, Err>{{}, e};
            }
            Reply reply;
            bool keep = false;
            const boost::system::error_code ec = co_await Exchange(req, head_request, head_only, reply, keep);
            if (ec) {
                Close();
                if (reused && attempt == 0 && reply.status == 0) continue;
                co_return std::pair<Reply, Err>{{}, Fail(method, target, "request", ec)};
            }
            // After a head-only exchange the body is still on the wire, so the connection has to
            // stay open even if the store will not keep it; ReadSome closes it at the end.
            if (!keep && !head_only) Close();
            co_return std::pair<Reply, Err>{std::move(reply), Err{}};
        }
    }

    // Reads the next bytes of the reply whose head Do read; an empty result
    // at its end.
    asio::awaitable<std::pair<size_t, Err>> ReadSome(char* out, size_t size, const std::string& target) {
        if (!download || download->is_done()) co_return std::pair<size_t, Err>{0, Err{}};
        auto& body = download->get().body();
        // The parser writes straight into the caller's memory, moving `data` on and lowering
        // `size` to the room left. With 4096 given and 1000 left, 3096 bytes have come.
        body.data = out;
        body.size = size;
        boost::system::error_code ec;
        conn.Lowest().expires_after(kTimeout);
        co_await bhttp::async_read_some(conn.Stream(), buffer, *download, asio::redirect_error(use_awaitable, ec));
        // With a buffer_body this code means that the caller's buffer is full, the normal end of a
        // piece, and not a failure.
        if (ec == bhttp::error::need_buffer) ec = {};
        // Must come before Close or reset below, because `body` refers into the parser that they
        // destroy.
        const size_t n = size - body.size;
        if (ec) {
            Close();
            co_return std::pair<size_t, Err>{n, Fail("GET", target, "read", ec)};
        }
        // The connection can serve another request only after the body has been read to its end.
        // The keep-alive flag is read first, since the reset destroys the message holding it.
        if (download->is_done()) {
            const bool keep = download->get().keep_alive();
            download.reset();
            if (!keep) Close();
        }
        co_return std::pair<size_t, Err>{n, Err{}};
    }

    // The store's error for a reply that is not a success.
    static Err ReplyError(const Reply& r, bool object) {
        // Replies to HEAD have no body to parse, so 404 and 403 get the usual S3 codes, with
        // `object` choosing between key and bucket. Another status with no error text gives its
        // number and reason, such as "500 Internal Server Error", and an empty code.
        auto [code, message] = ParseErrorBody(r.body);
        if (message.empty() && code.empty()) {
            if (r.status == 404) {
                code = object ? "NoSuchKey" : "NoSuchBucket";
                message = object ? "The specified key does not exist." : "The specified bucket does not exist.";
            } else if (r.status == 403) {
                code = "AccessDenied";
                message = "Access Denied.";
            } else {
                message = std::to_string(r.status) + " " + r.reason;
            }
        }
        if (message.empty()) message = code;
        return StoreError(r.status, std::move(code), std::move(message));
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as destroying the unique_ptr needs.
Client::~Client() {
    if (impl_) impl_->Close();
}

// Checks and stores the settings without touching the network; the connection is made by the first
// request, so an unreachable store shows up there.
std::pair<std::unique_ptr<Client>, Err> Client::New(asio::any_io_executor ex, std::string_view endpoint, Options opts) {
    auto impl = std::make_unique<Impl>(std::move(ex));
    if (Err e = ParseEndpoint(endpoint, opts.Secure, impl->host, impl->port)) return {nullptr, e};
    impl->endpoint.assign(endpoint);
    // The default port is left out of the Host header: with TLS "store:443" gives "store", while
    // "store:9000" stays whole. The same string is signed, so the two cannot differ.
    const bool default_port = impl->port == (opts.Secure ? "443" : "80");
    // After ParseEndpoint a colon in the host can come only from an IPv6 address.
    const bool v6 = impl->host.find(':') != std::string::npos;
    impl->host_header = v6 ? "[" + impl->host + "]" : impl->host;
    if (!default_port) impl->host_header += ":" + impl->port;
    impl->opts = std::move(opts);
    return {std::unique_ptr<Client>(new Client(std::move(impl))), Err{}};
}

// Stays in force for later requests until set again; an empty value drops the header.
void Client::SetTraceparent(std::string traceparent) { impl_->traceparent = std::move(traceparent); }

asio::awaitable<Err> Client::MakeBucket(std::string_view bucket, std::string_view region) {
    if (Err e = CheckBucketName(bucket)) co_return e;
    // An empty region means the default one here, not the client's configured region that the
    // other calls use. The same value goes into the body and into the signature.
    const std::string r = region.empty() ? std::string(kDefaultRegion) : std::string(region);
    const std::string body = CreateBucketBody(r);
    auto [reply, err] = co_await impl_->Do("PUT", ObjectPath(bucket), body, r, false);
    if (err) co_return err;
    if (reply.status / 100 != 2) co_return Impl::ReplyError(reply, false);
    co_return Err{};
}

asio::awaitable<std::pair<bool, Err>> Client::BucketExists(std::string_view bucket) {
    if (Err e = CheckBucketName(bucket)) co_return std::pair<bool, Err>{false, e};
    // Head-only, so a Content-Length in the answer to HEAD does not start a wait for a body.
    auto [reply, err] = co_await impl_->Do("HEAD", ObjectPath(bucket), {}, impl_->Region(), true);
    if (err) co_return std::pair<bool, Err>{false, err};
    if (reply.status / 100 == 2) co_return std::pair<bool, Err>{true, Err{}};
    // A missing bucket is an answer, not a failure. Other statuses, such as 403, leave the
    // question open and are returned as errors.
    if (reply.status == 404) co_return std::pair<bool, Err>{false, Err{}};
    co_return std::pair<bool, Err>{false, Impl::ReplyError(reply, false)};
}

asio::awaitable<Err> Client::PutObject(std::string_view bucket, std::string_view name, std::string_view data, int64_t size) {
    if (Err e = CheckBucketName(bucket)) co_return e;
    if (Err e = CheckObjectName(name)) co_return e;
    // The sign is tested before the cast, which would turn -1 into a huge number. A mismatch is
    // refused before anything is sent.
    if (size < 0 || static_cast<uint64_t>(size) != data.size())
        co_return MakeError("Object size " + std::to_string(size) + " does not match the " + std::to_string(data.size()) +
                            " bytes given");
    auto [reply, err] = co_await impl_->Do("PUT", ObjectPath(bucket, name), data, impl_->Region(), false);
    if (err) co_return err;
    if (reply.status / 100 != 2) co_return Impl::ReplyError(reply, true);
    co_return Err{};
}

namespace {

// The query naming a multipart upload (and one of its parts).
std::vector<std::pair<std::string, std::string>> UploadQuery(std::string_view upload_id, int part = 0) {
    // Part 0 means the upload as a whole, as completing and aborting need it; part 3 of upload
    // "abc" gives partNumber=3 and uploadId=abc.
    std::vector<std::pair<std::string, std::string>> q;
    if (part > 0) q.emplace_back("partNumber", std::to_string(part));
    q.emplace_back("uploadId", std::string(upload_id));
    return q;
}

}  // namespace

// Starts the sequence: the id returned here goes to UploadPart for each part, then to
// CompleteMultipartUpload or AbortMultipartUpload.
asio::awaitable<std::pair<std::string, Err>> Client::CreateMultipartUpload(std::string_view bucket, std::string_view name) {
    using Out = std::pair<std::string, Err>;
    if (Err e = CheckBucketName(bucket)) co_return Out{{}, e};
    if (Err e = CheckObjectName(name)) co_return Out{{}, e};
    // The object's type, as a whole PUT gives it.
    std::vector<std::pair<bhttp::field, std::string>> type;
    // Do adds a content type of its own for PUT alone, so this POST has to bring one.
    type.emplace_back(bhttp::field::content_type, std::string("application/octet-stream"));
    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back(std::string("uploads"), std::string());
    auto [reply, err] = co_await impl_->Do("POST", ObjectPath(bucket, name), {}, impl_->Region(), false, std::move(type),
                                           std::move(query));
    if (err) co_return Out{{}, err};
    if (reply.status / 100 != 2) co_return Out{{}, Impl::ReplyError(reply, true)};
    std::string id = platform::xml::FirstText(reply.body, "UploadId");
    // Without an id the upload could be neither continued nor aborted, so a success status alone
    // is not enough.
    if (id.empty()) co_return Out{{}, MakeError("POST \"" + impl_->Url(ObjectPath(bucket, name)) + "?uploads\": no UploadId in the reply")};
    co_return Out{std::move(id), Err{}};
}

asio::awaitable<std::pair<std::string, Err>> Client::UploadPart(std::string_view bucket, std::string_view name,
                                                                std::string_view upload_id, int number,
                                                                std::string_view data) {
    using Out = std::pair<std::string, Err>;
    // Besides the range, this keeps 0 and negative numbers from UploadQuery, which would drop
    // partNumber and turn the request into a PUT without one.
    if (number < 1 || number > kMaxParts) co_return Out{{}, MakeError("Part number " + std::to_string(number) + " is out of range")};
    auto [reply, err] = co_await impl_->Do("PUT", ObjectPath(bucket, name), data, impl_->Region(), false, {},
                                           UploadQuery(upload_id, number));
    if (err) co_return Out{{}, err};
    if (reply.status / 100 != 2) co_return Out{{}, Impl::ReplyError(reply, true)};
    // The caller must hand this ETag back with the part's number when completing, so a part
    // without one is of no use.
    if (reply.etag.empty()) co_return Out{{}, MakeError("PUT \"" + impl_->Url(ObjectPath(bucket, name)) + "\": no ETag for part " + std::to_string(number))};
    co_return Out{std::move(reply.etag), Err{}};
}

// Parts are written in the order given, without sorting; S3 expects ascending part numbers, so the
// caller must supply them that way.
std::string CompleteMultipartBody(const std::vector<UploadedPart>& parts) {
    std::string body = "<CompleteMultipartUpload>";
    for (const UploadedPart& p : parts) {
        body += "<Part><PartNumber>" + std::to_string(p.Number) + "</PartNumber><ETag>" + platform::xml::Escape(p.ETag) +
                "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

asio::awaitable<Err> Client::CompleteMultipartUpload(std::string_view bucket, std::string_view name,
                                                     std::string_view upload_id, const std::vector<UploadedPart>& parts) {
    const std::string body = CompleteMultipartBody(parts);
    auto [reply, err] = co_await impl_->Do("POST", ObjectPath(bucket, name), body, impl_->Region(), false, {},
                                           UploadQuery(upload_id));
    if (err) co_return err;
    if (reply.status / 100 != 2) co_return Impl::ReplyError(reply, true);
    // A store may answer 200 and only then find that it failed: the error is in the body.
    if (reply.body.find("<Error") != std::string::npos) co_return Impl::ReplyError(reply, true);
    co_return Err{};
}

asio::awaitable<Err> Client::AbortMultipartUpload(std::string_view bucket, std::string_view name, std::string_view upload_id) {
    auto [reply, err] = co_await impl_->Do("DELETE", ObjectPath(bucket, name), {}, impl_->Region(), false, {},
                                           UploadQuery(upload_id));
    if (err) co_return err;
    // An upload that is already gone counts as aborted, so the call can be repeated.
    if (reply.status / 100 != 2 && reply.status != 404) co_return Impl::ReplyError(reply, true);
    co_return Err{};
}

asio::awaitable<std::pair<std::vector<PendingUpload>, Err>> Client::ListMultipartUploads(std::string_view bucket) {
    using Out = std::pair<std::vector<PendingUpload>, Err>;
    if (Err e = CheckBucketName(bucket)) co_return Out{{}, e};
    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back(std::string("uploads"), std::string());
    auto [reply, err] = co_await impl_->Do("GET", ObjectPath(bucket), {}, impl_->Region(), false, {}, std::move(query));
    if (err) co_return Out{{}, err};
    if (reply.status / 100 != 2) co_return Out{{}, Impl::ReplyError(reply, false)};
    std::vector<PendingUpload> out;
    PendingUpload current;
    // Relies on children being reported before their parent: the fields at depth 2 fill `current`,
    // and the Upload element at depth 1 then completes it. The depth test keeps out elements of
    // the same name elsewhere in the reply.
    const Err xerr = platform::xml::Read(reply.body, [&](std::string_view name, int depth, std::string_view text) {
        if (depth == 2 && name == "Key") current.Key.assign(text);
        else if (depth == 2 && name == "UploadId") current.UploadId.assign(text);
        else if (depth == 2 && name == "Initiated") {
            // A time that does not parse leaves the default in place, and the upload is still
            // listed.
            if (auto t = platform::ParseRFC3339(text)) current.Initiated = t->unix;
        } else if (depth == 1 && name == "Upload") {
            out.push_back(std::move(current));
            // Cleared so that an upload lacking a field does not inherit it from the one before.
            current = PendingUpload{};
        }
    });
    if (xerr) co_return Out{{}, xerr};
    co_return Out{std::move(out), Err{}};
}

asio::awaitable<Err> Client::DeleteObject(std::string_view bucket, std::string_view name) {
    if (Err e = CheckBucketName(bucket)) co_return e;
    if (Err e = CheckObjectName(name)) co_return e;
    auto [reply, err] = co_await impl_->Do("DELETE", ObjectPath(bucket, name), {}, impl_->Region());
    if (err) co_return err;
    // As with an abort, an object that is already gone counts as deleted.
    if (reply.status / 100 != 2 && reply.status != 404) co_return Impl::ReplyError(reply, true);
    co_return Err{};
}

asio::awaitable<std::pair<ObjectInfo, Err>> Client::StatObject(std::string_view bucket, std::string_view name) {
    using Out = std::pair<ObjectInfo, Err>;
    if (Err e = CheckBucketName(bucket)) co_return Out{{}, e};
    if (Err e = CheckObjectName(name)) co_return Out{{}, e};
    auto [reply, err] = co_await impl_->Do("HEAD", ObjectPath(bucket, name), {}, impl_->Region());
    if (err) co_return Out{{}, err};
    if (reply.status / 100 != 2) co_return Out{{}, Impl::ReplyError(reply, true)};
    // The size is the Content-Length of the HEAD reply, which Exchange keeps although no body
    // follows.
    co_return Out{reply.Info(reply.length), Err{}};
}

// Sends nothing: the request goes out in Object::Open. The Object keeps a plain pointer to this
// client, which must therefore outlive it or at least its last use.
std::pair<Object, Err> Client::GetObject(std::string_view bucket, std::string_view name) {
    if (Err e = CheckBucketName(bucket)) return {Object{}, e};
    if (Err e = CheckObjectName(name)) return {Object{}, e};
    Object o;
    o.client_ = this;
    o.bucket_.assign(bucket);
    o.name_.assign(name);
    return {std::move(o), Err{}};
}

asio::awaitable<Err> Object::Open(std::optional<Span> span, std::string_view if_match) {
    if (!client_) co_return MakeError("Object is closed");
    Client::Impl& impl = *client_->impl_;
    std::vector<std::pair<bhttp::field, std::string>> extra;
    // Both ends are inclusive: First 0 and Last 99 ask for 100 bytes.
    if (span) extra.emplace_back(bhttp::field::range, "bytes=" + std::to_string(span->First) + "-" + std::to_string(span->Last));
    if (!if_match.empty()) extra.emplace_back(bhttp::field::if_match, std::string(if_match));
    // Head-only: on success the body stays on the connection for Read, and the client should send
    // nothing else until it has been read or closed.
    auto [reply, err] = co_await impl.Do("GET", ObjectPath(bucket_, name_), {}, impl.Region(), true, std::move(extra));
    if (err) co_return err;
    if (reply.status == 206 && span) {
        // "bytes first-last/size": the reply must carry the bytes asked for.
        const std::string& cr = reply.content_range;
        const size_t slash = cr.rfind('/');
        const std::string expect = "bytes " + std::to_string(span->First) + "-" + std::to_string(span->Last) + "/";
        // rfind at position 0 is a starts-with test. For 0 to 99 the header must begin "bytes
        // 0-99/" and the length must be 100. A range the store cuts short at the object's end
        // fails too, so Last must lie within the object.
        if (cr.rfind(expect, 0) != 0 || slash == std::string::npos || reply.length != span->Last - span->First + 1) {
            impl.Close();
            co_return MakeError("GET \"" + impl.Url(ObjectPath(bucket_, name_)) + "\": the store answered the range " +
                                expect.substr(6) + " with \"" + cr + "\"");
        }
        // `size_` counts the bytes of this reply, while the info holds the whole object's size:
        // "bytes 0-99/5000" gives 100 and 5000.
        size_ = reply.length;
        info_ = reply.Info(std::strtoull(cr.c_str() + slash + 1, nullptr, 10));
        co_return Err{};
    }
    if (reply.status / 100 == 2 && !span) {
        size_ = reply.length;
        info_ = reply.Info(reply.length);
        co_return Err{};
    }
    if (reply.status / 100 == 2) {
        // A store that ignores ranges would send the whole object.
        impl.Close();
        co_return MakeError("GET \"" + impl.Url(ObjectPath(bucket_, name_)) + "\": the store answered a range with " +
                            std::to_string(reply.status));
    }
    // An error answer: its (small) body says why.
    std::string body;
    std::array<char, 4096> piece;
    while (body.size() < kMaxReplyBytes) {
        auto [n, rerr] = co_await impl.ReadSome(piece.data(), piece.size(), name_);
        // A failed read ends the loop without replacing the store's answer: the status and the
        // text read so far still make the error.
        if (rerr || n == 0) break;
        body.append(piece.data(), n);
    }
    impl.Close();  // whatever is left of a long error answer goes with the connection
    reply.body = std::move(body);
    co_return Client::Impl::ReplyError(reply, true);
}

// Takes the next bytes of the client's current download, so Open must have succeeded and no other
// request may come between. For a non-zero `size`, 0 bytes without an error mark the end.
asio::awaitable<std::pair<size_t, Err>> Object::Read(char* out, size_t size) {
    if (!client_) co_return std::pair<size_t, Err>{0, MakeError("Object is closed")};
    co_return co_await client_->impl_->ReadSome(out, size, ObjectPath(bucket_, name_));
}

void Object::Close() {
    // An object closed before its end leaves its connection unusable.
    if (client_ && client_->impl_->download) client_->impl_->Close();
    // Later calls to Open or Read then report a closed object, and closing again does nothing.
    client_ = nullptr;
}

}  // namespace platform::s3
