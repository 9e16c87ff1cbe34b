#include "app/middleware/compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

namespace app::middleware {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "0", "0.", "0.0", "0.000": a weight of zero, i.e. "not acceptable".
bool ZeroWeight(std::string_view q) {
    if (q.empty() || q[0] != '0') return false;
    q.remove_prefix(1);
    if (q.empty()) return true;
    if (q[0] != '.') return false;
    for (char c : q.substr(1))
        if (c != '0') return false;
    return true;
}

struct Levels {
    int brotli, zlib;
};
constexpr std::array<Levels, 3> kLevels = {{{4, 6}, {0, 1}, {11, 9}}};  // default, fastest, smallest

// One deflate stream per thread, coding and level, reset between answers
// rather than built anew for each.
class ZStream {
public:
    ZStream(bool gzip, int level) {
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ZStream() {
        if (ok_) deflateEnd(&z_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    std::optional<std::string> Run(std::string_view in) {
        if (!ok_ || deflateReset(&z_) != Z_OK) return std::nullopt;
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
    thread_local std::array<std::unique_ptr<ZStream>, 6> streams;
    auto& s = streams[(gzip ? 0 : 3) + static_cast<size_t>(level)];
    if (!s) s = std::make_unique<ZStream>(gzip, kLevels[static_cast<size_t>(level)].zlib);
    return s->Run(in);
}

std::optional<std::string> Brotli(int level, std::string_view in) {
    const size_t bound = BrotliEncoderMaxCompressedSize(in.size());
    if (bound == 0) return std::nullopt;
    std::string out(bound, '\0');
    size_t size = out.size();
    // A window no larger than the body needs: same output, less memory.
    const int lgwin = std::clamp(static_cast<int>(std::bit_width(in.size() + 16)), BROTLI_MIN_WINDOW_BITS,
                                 BROTLI_DEFAULT_WINDOW);
    if (!BrotliEncoderCompress(kLevels[static_cast<size_t>(level)].brotli, lgwin, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

int CompressLevel(int64_t configured) { return configured >= -1 && configured <= 2 ? static_cast<int>(configured) : 0; }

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
                if (p.size() >= 2 && Lower(p[0]) == 'q' && p[1] == '=') refused = ZeroWeight(Trim(p.substr(2)));
            }
        }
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
    if (level < 0 || level > 2) return std::nullopt;
    switch (e) {
        case Encoding::Brotli: return Brotli(level, in);
        case Encoding::Gzip: return Zlib(true, level, in);
        case Encoding::Deflate: return Zlib(false, level, in);
        case Encoding::None: break;
    }
    return std::nullopt;
}

platform::http::Handler CompressHandler(int level) {
    return [level](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        platform::Err err = co_await c.Next();
        if (err) co_return err;
        std::string& body = c.ResponseBody();
        if (body.size() < kCompressMinBytes) co_return platform::Err{};
        if (c.ResponseHeader("Content-Encoding")) co_return platform::Err{};
        if (!CompressibleType(c.ContentType())) co_return platform::Err{};
        const Encoding enc = ChooseEncoding(c.Get("Accept-Encoding"));
        if (enc == Encoding::None) co_return platform::Err{};
        auto packed = Compress(enc, level, body);
        if (!packed) co_return platform::Err{};  // sent as it is
        body = std::move(*packed);
        c.Set("Content-Encoding", EncodingName(enc));
        const auto vary = c.ResponseHeader("Vary");
        if (!vary) {
            c.Set("Vary", "Accept-Encoding");
        } else if (vary->find("Accept-Encoding") == std::string_view::npos) {
            c.Set("Vary", std::string(*vary) + ", Accept-Encoding");
        }
        co_return platform::Err{};
    };
}

}  // namespace app::middleware
