// Variants of images (smaller, cropped, in another format) made with
// libvips. Only the common raster formats are read (JPEG, PNG, WebP, GIF,
// AVIF/HEIF, TIFF), told by their first bytes; every other loader libvips has
// is blocked. An image's size is read from its header before any pixel is
// decoded, so one that would decode to more than the limit allows (a
// decompression bomb) is refused unread. libvips keeps no cache of
// operations and works on one thread per variant: how many variants are
// made at once is the caller's queue's to decide.
#pragma once

#include "platform/core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace platform::image {

enum class Fit { Inside, Cover, Contain };
enum class Format { Jpeg, Png, Webp, Avif };

struct Variant {
    int width = 0;   // 0: as the height and the image's proportions give
    int height = 0;  // 0: as the width and the image's proportions give
    Fit fit = Fit::Inside;
    Format format = Format::Jpeg;
    int quality = 75;  // 1 to 100; PNG is lossless and ignores it
};

struct Limits {
    int64_t max_input_pixels = 50'000'000;  // width × height × pages of the image read
    size_t max_output_bytes = 16u << 20;
};

// The names a request gives them ("cover", "webp"), and back.
bool ParseFit(std::string_view name, Fit& out);
bool ParseFormat(std::string_view name, Format& out);
std::string_view FormatName(Format f);
std::string_view ContentType(Format f);

// Whether `head` (an image's first bytes, at least 16 of them) starts an
// image of a format this reads.
bool Readable(std::string_view head);

// Makes the variant of the image in the file at `path`: its bytes in the
// variant's format. A shrink never enlarges: an image smaller than the box
// keeps its size. Inside fits the image in the box; Cover fills the box
// (both sides given) and crops what overflows, around the centre; Contain
// fits it and pads the box's rest (transparent, white for JPEG). A 422
// HttpError when the image is not one this reads, holds more pixels than
// the limit, cannot be decoded, or gives a variant longer than the limit.
std::pair<std::string, Err> MakeVariant(const std::string& path, const Variant& v, const Limits& limits);

}  // namespace platform::image
