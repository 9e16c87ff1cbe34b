// Response compression: brotli, gzip or deflate, by the request's
// Accept-Encoding, for answers of at least 200 bytes whose type is text-like
// and that carry no Content-Encoding yet. Error answers are never compressed:
// the error handler writes them after this stage has returned.
#pragma once

#include "platform/http/ctx.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct BrotliEncoderStateStruct;
struct z_stream_s;

namespace app::middleware {

enum class Encoding { None, Brotli, Gzip, Deflate };

// -1 none, 0 default, 1 fastest, 2 smallest; anything else is 0.
int CompressLevel(int64_t configured);

// The coding to use: br before gzip before deflate, among those the header
// accepts (a coding with q=0 is refused).
Encoding ChooseEncoding(std::string_view accept_encoding);

// Whether an answer of this Content-Type may be compressed (an empty type is
// the server's default, text/plain).
bool CompressibleType(std::string_view content_type);

// The Content-Encoding token of a coding.
std::string_view EncodingName(Encoding e);

// Compresses `in` at a level of CompressLevel (not -1); nullopt when the
// library fails.
std::optional<std::string> Compress(Encoding e, int level, std::string_view in);

// A coding applied to a body that arrives in pieces (a streamed answer).
class StreamEncoder {
public:
    StreamEncoder(Encoding e, int level);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;
    // The coded bytes `in` adds; with `finish`, also the end of the stream.
    // nullopt once the library has failed.
    std::optional<std::string> Update(std::string_view in, bool finish);

private:
    ::BrotliEncoderStateStruct* brotli_ = nullptr;
    std::unique_ptr<::z_stream_s> zlib_;
    bool ok_ = false;
};

// Smaller bodies are sent as they are.
inline constexpr size_t kCompressMinBytes = 200;

// The stage for a level of CompressLevel other than -1.
platform::http::Handler CompressHandler(int level);

}  // namespace app::middleware
