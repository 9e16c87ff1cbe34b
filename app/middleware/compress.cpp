/*
 * Codes answers on their way back to the client. The stage from CompressHandler first lets the
 * rest of the chain write the answer, then judges it by size, headers and type, picks a coding
 * from the request, and takes one of three paths: a streamed body is wrapped and coded piece by
 * piece, a static body is swapped for a cached coded copy, an owned body is replaced in place.
 * Whole bodies pass through Compress to Brotli or to a per-thread zlib stream; streamed ones keep
 * their state in a StreamEncoder. Long work leaves the worker through platform::Offload.
 */
#include "app/middleware/compress.hpp"

#include "platform/http/conditional.hpp"

#include "platform/core/runtime.hpp"
#include "platform/core/text.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace app::middleware {

namespace {

using platform::EqualFold;
using platform::LowerAscii;
using platform::StartsWithFold;
using platform::Trim;

// "0", "0.", "0.0", "0.000": a weight of zero, i.e. "not acceptable".
bool ZeroWeight(std::string_view q) {
    // Only a weight that reads as zero to its end refuses a coding: "0.5" fails at the 5, and an
    // empty or malformed weight such as "00" returns false, so the coding stays acceptable.
    if (q.empty() || q[0] != '0') return false;
    q.remove_prefix(1);
    if (q.empty()) return true;
    if (q[0] != '.') return false;
    for (char c : q.substr(1))
        if (c != '0') return false;
    return true;
}

// The quality each library is given for one level of the service. The level is the index into
// kLevels: level 2 means brotli 11 and zlib 9.
struct Levels {
    int brotli, zlib;
};
constexpr std::array<Levels, 3> kLevels = {{{4, 6}, {0, 1}, {11, 9}}};  // default, fastest, smallest

// One deflate stream per thread, coding and level, reset between answers
// rather than built anew for each.
class ZStream {
public:
    // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the
    // zlib wrapper, which is what HTTP calls "deflate".
    ZStream(bool gzip, int level) {
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ZStream() {
        if (ok_) deflateEnd(&z_);
    }
    // zlib's internal state points back at its z_stream, so the object has to stay where it was
    // initialised.
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    // Codes one whole body. The reset comes first because the stream still holds the end state of
    // the previous body; it keeps the allocated memory and the level.
    std::optional<std::string> Run(std::string_view in) {
        if (!ok_ || deflateReset(&z_) != Z_OK) return std::nullopt;
        // deflateBound gives room for the worst case, so a single Z_FINISH call can complete the
        // stream. Any result but Z_STREAM_END is therefore a failure, and the unused tail is cut
        // off afterwards.
        std::string out(deflateBound(&z_, static_cast<uLong>(in.size())), '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

std::optional<std::string> Zlib(bool gzip, int level, std::string_view in) {
    // The body limit keeps answers well under 4 GiB; guard the casts anyway.
    if (in.size() > (1u << 31)) return std::nullopt;
    // Being per thread, the streams need no lock. Slots 0 to 2 are gzip and 3 to 5 deflate, by
    // level: deflate at level 2 uses slot 5. The level must already be within 0 to 2, which
    // Compress checks.
    thread_local std::array<std::unique_ptr<ZStream>, 6> streams;
    auto& s = streams[(gzip ? 0 : 3) + static_cast<size_t>(level)];
    if (!s) s = std::make_unique<ZStream>(gzip, kLevels[static_cast<size_t>(level)].zlib);
    return s->Run(in);
}

std::optional<std::string> Brotli(int level, std::string_view in) {
    // The bound is 0 when the size would overflow, which counts as a failure.
    const size_t bound = BrotliEncoderMaxCompressedSize(in.size());
    if (bound == 0) return std::nullopt;
    std::string out(bound, '\0');
    size_t size = out.size();
    // A window no larger than the body needs: same output, less memory.
    const int lgwin = std::clamp(static_cast<int>(std::bit_width(in.size() + 16)), BROTLI_MIN_WINDOW_BITS,
                                 BROTLI_DEFAULT_WINDOW);
    // `size` goes in as the room in `out` and comes back as the bytes written. A brotli window
    // holds 2^lgwin - 16 bytes, hence the 16 added above: a body of 100000 bytes gets lgwin 17, a
    // window of 131056; a 200-byte one is raised to the library's minimum.
    if (!BrotliEncoderCompress(kLevels[static_cast<size_t>(level)].brotli, lgwin, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

// Prepares one encoder for the life of a stream. A failed set-up, or Encoding::None, leaves ok_
// false, and Update then returns nullopt from its first call.
StreamEncoder::StreamEncoder(Encoding e, int level) {
    const size_t l = static_cast<size_t>(std::clamp(level, 0, 2));
    if (e == Encoding::Brotli) {
        brotli_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        ok_ = brotli_ && BrotliEncoderSetParameter(brotli_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(kLevels[l].brotli));
    } else if (e == Encoding::Gzip || e == Encoding::Deflate) {
        // make_unique zeroes the struct, and null allocator fields tell zlib to use its own
        // allocator.
        zlib_ = std::make_unique<z_stream>();
        ok_ = deflateInit2(zlib_.get(), kLevels[l].zlib, Z_DEFLATED, e == Encoding::Gzip ? 15 + 16 : 15, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
        // Dropped at once, so that the destructor calls deflateEnd only on a stream that was
        // initialised.
        if (!ok_) zlib_.reset();
    }
}

StreamEncoder::~StreamEncoder() {
    if (brotli_) BrotliEncoderDestroyInstance(brotli_);
    if (zlib_) deflateEnd(zlib_.get());
}

// Feeds one piece and collects whatever output is ready. An empty string is a success: the encoder
// may hold input back until later pieces or the finish. After a library failure ok_ stays false,
// so a broken stream is not continued.
std::optional<std::string> StreamEncoder::Update(std::string_view in, bool finish) {
    if (!ok_) return std::nullopt;
    std::string out;
    std::array<char, 65536> chunk;
    if (brotli_) {
        size_t avail_in = in.size();
        const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
        const BrotliEncoderOperation op = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        // One call may stop because the chunk is full, so the loop runs until the input is used up
        // and no output waits; when finishing, also until the end of the stream has been written.
        do {
            size_t avail_out = chunk.size();
            auto* next_out = reinterpret_cast<uint8_t*>(chunk.data());
            if (!BrotliEncoderCompressStream(brotli_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
                ok_ = false;
                return std::nullopt;
            }
            out.append(chunk.data(), chunk.size() - avail_out);
        } while (avail_in > 0 || BrotliEncoderHasMoreOutput(brotli_) || (finish && !BrotliEncoderIsFinished(brotli_)));
        return out;
    }
    zlib_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zlib_->avail_in = static_cast<uInt>(in.size());
    int r;
    // A completely filled chunk may mean more output is pending, so deflate is called again. If
    // nothing was left, it reports Z_BUF_ERROR and adds no bytes; that is harmless, which is why
    // only Z_STREAM_ERROR ends the stream.
    do {
        zlib_->next_out = reinterpret_cast<Bytef*>(chunk.data());
        zlib_->avail_out = static_cast<uInt>(chunk.size());
        r = deflate(zlib_.get(), finish ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) {
            ok_ = false;
            return std::nullopt;
        }
        out.append(chunk.data(), chunk.size() - zlib_->avail_out);
    } while (zlib_->avail_out == 0 || (finish && r != Z_STREAM_END));
    return out;
}

// The range is tested before the cast, so a huge value cannot wrap into a valid level: 4294967297
// gives 0, not 1.
int CompressLevel(int64_t configured) { return configured >= -1 && configured <= 2 ? static_cast<int>(configured) : 0; }

// Cuts the header at commas and each item at semicolons, noting which codings are accepted.
// Weights are only tested for zero, not ranked: "gzip;q=1.0, br;q=0.1" yields brotli. Names other
// than the three, "*" included, change nothing, and an empty header yields None.
Encoding ChooseEncoding(std::string_view header) {
    bool br = false, gzip = false, deflate = false;
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const size_t semi = item.find(';');
        const std::string_view coding = Trim(item.substr(0, semi));
        bool refused = false;
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            while (!params.empty()) {
                const size_t next = params.find(';');
                const std::string_view p = Trim(params.substr(0, next));
                params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
                if (p.size() >= 2 && LowerAscii(p[0]) == 'q' && p[1] == '=') refused = ZeroWeight(Trim(p.substr(2)));
            }
        }
        // Skipping a refused item does not clear an acceptance noted from another item with the
        // same name.
        if (refused) continue;
        if (EqualFold(coding, "br")) br = true;
        else if (EqualFold(coding, "gzip")) gzip = true;
        else if (EqualFold(coding, "deflate")) deflate = true;
    }
    if (br) return Encoding::Brotli;
    if (gzip) return Encoding::Gzip;
    if (deflate) return Encoding::Deflate;
    return Encoding::None;
}

// Matches by prefix, ignoring case, so parameters such as "; charset=utf-8" do not matter.
// "image/png" matches none of the prefixes and is left alone.
bool CompressibleType(std::string_view content_type) {
    if (content_type.empty()) return true;  // sent as text/plain
    for (std::string_view prefix : {"text/", "application/", "image/svg", "image/x-icon", "font/", "multipart/"})
        if (StartsWithFold(content_type, prefix)) return true;
    return false;
}

std::string_view EncodingName(Encoding e) {
    switch (e) {
        case Encoding::Brotli: return "br";
        case Encoding::Gzip: return "gzip";
        case Encoding::Deflate: return "deflate";
        case Encoding::None: break;
    }
    return {};
}

std::optional<std::string> Compress(Encoding e, int level, std::string_view in) {
    // Checked here because the level indexes kLevels and the per-thread streams below.
    if (level < 0 || level > 2) return std::nullopt;
    switch (e) {
        case Encoding::Brotli: return Brotli(level, in);
        case Encoding::Gzip: return Zlib(true, level, in);
        case Encoding::Deflate: return Zlib(false, level, in);
        case Encoding::None: break;
    }
    return std::nullopt;
}

namespace {

// Answers longer than this are compressed on the runtime's background
// threads: at the higher levels they take long enough to hold up every
// other connection of the worker.
constexpr size_t kInlineMaxBytes = 64 * 1024;

// The compressed forms of static bodies (the viewer's embedded files), made
// once for each coding and level, off the workers, and kept for the life of
// the process like the bodies themselves.
boost::asio::awaitable<const std::string*> CompressedStatic(std::string_view body, Encoding e, int level) {
    using Key = std::tuple<const char*, size_t, Encoding, int>;
    // Guards the map only. It is released before the work is awaited, since a lock held across the
    // wait would block other workers and might be released on another thread.
    static std::mutex lock;
    // Keyed by the body's address and length, not its content, so a body must stay unchanged at
    // its address. Failures are stored as nullopt too and are not tried again.
    static std::map<Key, std::optional<std::string>> cache;
    const Key key{body.data(), body.size(), e, level};
    {
        std::lock_guard<std::mutex> hold(lock);
        if (auto it = cache.find(key); it != cache.end()) co_return it->second ? &*it->second : nullptr;
    }
    // The work is named before it is awaited: GCC 12 destroys a closure made
    // in a co_await operand twice (its captures too).
    auto work = [body, e, level] { return Compress(e, level, body); };
    std::optional<std::string> packed = co_await platform::Offload(std::move(work));
    std::lock_guard<std::mutex> hold(lock);
    // Two requests may have compressed the same body meanwhile. try_emplace keeps the first
    // result, and map nodes do not move, so pointers already handed out stay valid.
    const auto& kept = cache.try_emplace(key, std::move(packed)).first->second;
    co_return kept ? &*kept : nullptr;
}

// Compresses the owned body, off the worker when it is long; false when the
// library fails (the body is then sent as it is).
boost::asio::awaitable<bool> CompressOwned(platform::http::Ctx& c, Encoding e, int level) {
    std::string& body = c.ResponseBody();
    // A body of exactly 64 KiB is still coded on the worker. On failure here it has not been
    // touched.
    if (body.size() <= kInlineMaxBytes) {
        auto packed = Compress(e, level, body);
        if (packed) body = std::move(*packed);
        co_return packed.has_value();
    }
    // The work owns the body while it runs.
    auto work = [in = std::move(body), e, level]() mutable {
        // The input travels back with the result, because the response's own body is empty after
        // the move and must be restored if the coding fails.
        auto out = Compress(e, level, in);
        return std::pair<std::string, std::optional<std::string>>(std::move(in), std::move(out));
    };
    auto [original, packed] = co_await platform::Offload(std::move(work));
    body = packed ? std::move(*packed) : std::move(original);
    co_return packed.has_value();
}

// A streamed body compressed piece by piece on the background threads and
// sent chunked.
class CompressingWriter final : public platform::http::BodyWriter {
public:
    CompressingWriter(platform::http::BodyWriter& out, Encoding e, int level)
        : out_(out), encoder_(std::make_shared<StreamEncoder>(e, level)) {}
    // The piece is copied, as the coding runs on another thread and must not depend on the
    // caller's buffer.
    boost::asio::awaitable<platform::Err> Write(std::string_view bytes) override { return Pass(std::string(bytes), false); }
    boost::asio::awaitable<platform::Err> Finish() { return Pass({}, true); }

private:
    // The closure shares the encoder, which therefore outlives the writer if that goes while work
    // is running. The encoder has no lock: each Write must be awaited before the next, which also
    // keeps the pieces in order.
    boost::asio::awaitable<platform::Err> Pass(std::string in, bool finish) {
        auto work = [encoder = encoder_, in = std::move(in), finish] { return encoder->Update(in, finish); };
        std::optional<std::string> packed = co_await platform::Offload(std::move(work));
        if (!packed) co_return platform::MakeError("compression failed");
        co_return co_await out_.Write(*packed);
    }

    platform::http::BodyWriter& out_;
    std::shared_ptr<StreamEncoder> encoder_;
};

// Replaces the answer's producer with one that runs the old producer against a CompressingWriter.
// The length is given as unknown, since the coded size is not known beforehand.
void CompressStream(platform::http::Ctx& c, Encoding e, int level) {
    platform::http::BodyProducer inner = std::move(c.Stream());
    c.SendStream(std::nullopt, [inner = std::move(inner), e, level](platform::http::BodyWriter& out) -> boost::asio::awaitable<platform::Err> {
        CompressingWriter w(out, e, level);
        // When the producer fails, Finish is skipped, so a body cut short does not get a proper
        // end of stream.
        if (platform::Err err = co_await inner(w)) co_return err;
        co_return co_await w.Finish();
    });
}

// Must run only once the answer is set to go out coded. Weak tags (W/"...") keep their value. An
// existing Vary is extended: "Origin" becomes "Origin, Accept-Encoding".
void MarkCompressed(platform::http::Ctx& c, Encoding e) {
    c.Set("Content-Encoding", EncodingName(e));
    // The compressed bytes are another representation than the ones a strong tag names: a tag of their own.
    if (const auto tag = c.ResponseHeader("ETag"); tag && tag->starts_with("\"")) {
        c.Set("ETag", platform::http::CodedTag(*tag, EncodingName(e)));
    }
    const auto vary = c.ResponseHeader("Vary");
    if (!vary) {
        c.Set("Vary", "Accept-Encoding");
    } else if (vary->find("Accept-Encoding") == std::string_view::npos) {
        c.Set("Vary", std::string(*vary) + ", Accept-Encoding");
    }
}

}  // namespace

platform::http::Handler CompressHandler(int level) {
    return [level](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        platform::Err err = co_await c.Next();
        if (err) co_return err;
        const bool streaming = c.Streaming();
        // A stream of unknown length is taken to be just long enough, so it is compressed; a known
        // size of 199 is not.
        const uint64_t size = streaming ? c.StreamLength().value_or(kCompressMinBytes) : c.ResponseView().size();
        if (size < kCompressMinBytes) co_return platform::Err{};
        // The body is coded already; a second coding would also overwrite the header that names
        // the first.
        if (c.ResponseHeader("Content-Encoding")) co_return platform::Err{};
        // A range is of the bytes as they are.
        if (c.ResponseHeader("Content-Range")) co_return platform::Err{};
        if (!CompressibleType(c.ContentType())) co_return platform::Err{};
        const Encoding enc = ChooseEncoding(c.Get("Accept-Encoding"));
        if (enc == Encoding::None) co_return platform::Err{};
        if (streaming) {
            CompressStream(c, enc, level);
        } else if (c.StaticBody()) {
            const std::string* packed = co_await CompressedStatic(c.ResponseView(), enc, level);
            if (!packed) co_return platform::Err{};  // sent as it is
            // The cached copy lives as long as the process, so it can be sent as a static body
            // like the original.
            c.SendStatic(*packed);
        } else if (!co_await CompressOwned(c, enc, level)) {
            co_return platform::Err{};  // sent as it is
        }
        MarkCompressed(c, enc);
        co_return platform::Err{};
    };
}

}  // namespace app::middleware
