/*
 * Turns an image file on disk into a resized, re-encoded copy held in memory, using libvips.
 * MakeVariant starts the library, measures the source by its header, then shrinks, pads and
 * encodes it; a failure at any step ends the run with an empty string and a 422 error. The parsers
 * and name tables translate between request text and the enums, and Readable judges a file by its
 * leading bytes. MakeVariant calls none of these, so such checks belong to its caller.
 */
#include "platform/image/image.hpp"

#include "platform/http/error.hpp"

#include <vips/vips.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace platform::image {

namespace {

using platform::http::HttpError;

// libvips once per process: no operation cache (each variant is made once,
// then kept in the store), one thread per operation, and only the loaders
// of the formats Readable accepts.
bool Started() {
    // The outcome is kept: a failed start is not tried again, and every later call reports it.
    // Threads arriving during the first call wait for it to end.
    static const bool ok = [] {
        if (VIPS_INIT("portal") != 0) return false;
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_concurrency_set(1);
        vips_block_untrusted_set(TRUE);
        // Blocking a class also blocks the loaders derived from it, so the whole family is closed
        // first and the listed ones reopened. In the reverse order nothing could be loaded.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* loader : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
                                   "VipsForeignLoadGif", "VipsForeignLoadHeif", "VipsForeignLoadTiff"}) {
            vips_operation_block_set(loader, FALSE);
        }
        return true;
    }();
    return ok;
}

struct Unref {
    void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// libvips appends its messages to one buffer, so it is emptied here; otherwise the next failure
// would repeat this one's text. Trailing newlines go before the detail is cut to 200 bytes.
Err VipsFailure(std::string_view what) {
    std::string text(what);
    const char* detail = vips_error_buffer();
    if (detail && *detail) {
        std::string d(detail);
        while (!d.empty() && d.back() == '\n') d.pop_back();
        text += ": " + d.substr(0, 200);
    }
    vips_error_clear();
    return HttpError(422, text);
}

}  // namespace

// Names match exactly, case included; on false, `out` keeps its earlier value.
bool ParseFit(std::string_view name, Fit& out) {
    if (name == "inside") out = Fit::Inside;
    else if (name == "cover") out = Fit::Cover;
    else if (name == "contain") out = Fit::Contain;
    else return false;
    return true;
}

// Both "jpeg" and "jpg" give Format::Jpeg, which FormatName turns back into "jpeg" alone.
bool ParseFormat(std::string_view name, Format& out) {
    if (name == "jpeg" || name == "jpg") out = Format::Jpeg;
    else if (name == "png") out = Format::Png;
    else if (name == "webp") out = Format::Webp;
    else if (name == "avif") out = Format::Avif;
    else return false;
    return true;
}

std::string_view FormatName(Format f) {
    switch (f) {
        case Format::Jpeg: return "jpeg";
        case Format::Png: return "png";
        case Format::Webp: return "webp";
        case Format::Avif: return "avif";
    }
    return "jpeg";
}

std::string_view ContentType(Format f) {
    switch (f) {
        case Format::Jpeg: return "image/jpeg";
        case Format::Png: return "image/png";
        case Format::Webp: return "image/webp";
        case Format::Avif: return "image/avif";
    }
    return "image/jpeg";
}

bool Readable(std::string_view h) {
    // The length test comes first, so short or empty input yields false and substr never throws.
    // WEBP, for instance, needs 12 bytes: "RIFF" at 0 and "WEBP" at 8, with the size field between
    // them ignored.
    const auto starts = [&](size_t at, std::string_view magic) { return h.size() >= at + magic.size() && h.substr(at, magic.size()) == magic; };
    return starts(0, "\xFF\xD8\xFF") || starts(0, "\x89PNG\r\n\x1A\n") || (starts(0, "RIFF") && starts(8, "WEBP")) ||
           starts(0, "GIF87a") || starts(0, "GIF89a") || starts(0, "II*\0") || starts(0, "MM\0*") ||
           (starts(4, "ftyp") && (starts(8, "avif") || starts(8, "avis") || starts(8, "heic") || starts(8, "heix") ||
                                  starts(8, "mif1") || starts(8, "msf1")));
}

std::pair<std::string, Err> MakeVariant(const std::string& path, const Variant& v, const Limits& limits) {
    using Out = std::pair<std::string, Err>;
    if (!Started()) return Out{{}, VipsFailure("the image library could not start")};
    // The header alone: no pixel is decoded until the size is known to be within the limit.
    {
        Image header(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header) return Out{{}, VipsFailure("not an image the viewer can read")};
        // Widened before multiplying, since 50000 x 50000 already overflows an int. Every page
        // counts: 50 frames of 1000 x 1000 make 50 million pixels.
        const int64_t pixels = int64_t{vips_image_get_width(header.get())} * vips_image_get_height(header.get()) *
                               std::max(1, vips_image_get_n_pages(header.get()));
        if (pixels > limits.max_input_pixels) {
            return Out{{}, HttpError(422, "the image holds " + std::to_string(pixels) + " pixels, more than the " +
                                              std::to_string(limits.max_input_pixels) + " allowed")};
        }
    }
    // A side of zero or less sets no bound: 1200 x 800 with width 300 and height 0 becomes 300 x
    // 200. The height is always passed on, because vips_thumbnail would otherwise take it to equal
    // the width.
    const int width = v.width > 0 ? v.width : VIPS_MAX_COORD;
    const int height = v.height > 0 ? v.height : VIPS_MAX_COORD;
    const bool box = v.width > 0 && v.height > 0;
    VipsImage* made = nullptr;
    // Only ever shrinks. For a 200 x 200 box, a 400 x 300 source becomes 200 x 150, or with Cover
    // about 267 x 200 cropped at the centre to 200 x 200.
    if (vips_thumbnail(path.c_str(), &made, width, "height", height, "size", VIPS_SIZE_DOWN, "crop",
                       box && v.fit == Fit::Cover ? VIPS_INTERESTING_CENTRE : VIPS_INTERESTING_NONE, "fail_on",
                       VIPS_FAIL_ON_ERROR, nullptr) != 0) {
        return Out{{}, VipsFailure("the image could not be decoded")};
    }
    Image out(made);
    // A 400 x 200 source in a 200 x 200 box arrives here as 200 x 100 and gains 50 rows above and
    // below.
    if (box && v.fit == Fit::Contain && (out->Xsize < v.width || out->Ysize < v.height)) {
        // Padded to the box: transparent where the format has an alpha channel.
        if (v.format != Format::Jpeg && !vips_image_hasalpha(out.get())) {
            VipsImage* alpha = nullptr;
            if (vips_addalpha(out.get(), &alpha, nullptr) != 0) return Out{{}, VipsFailure("the image could not be padded")};
            // Dropping the old image is fine: the new one holds its own reference to its input.
            out.reset(alpha);
        }
        VipsArrayDouble* background = v.format == Format::Jpeg ? vips_array_double_newv(3, 255.0, 255.0, 255.0)
                                                               : vips_array_double_newv(4, 0.0, 0.0, 0.0, 0.0);
        VipsImage* padded = nullptr;
        const int r = vips_gravity(out.get(), &padded, VIPS_COMPASS_DIRECTION_CENTRE, v.width, v.height, "extend",
                                   VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
        // Released before `r` is tested, so the failing path frees it too.
        vips_area_unref(VIPS_AREA(background));
        if (r != 0) return Out{{}, VipsFailure("the image could not be padded")};
        out.reset(padded);
    }
    void* buf = nullptr;
    size_t len = 0;
    int r = 0;
    // PNG takes no quality. Stripping the metadata does not lose the orientation, as
    // vips_thumbnail has already rotated the pixels by it.
    switch (v.format) {
        case Format::Jpeg:
            r = vips_jpegsave_buffer(out.get(), &buf, &len, "Q", v.quality, "strip", TRUE, "optimize_coding", TRUE, nullptr);
            break;
        case Format::Png: r = vips_pngsave_buffer(out.get(), &buf, &len, "strip", TRUE, nullptr); break;
        case Format::Webp: r = vips_webpsave_buffer(out.get(), &buf, &len, "Q", v.quality, "strip", TRUE, nullptr); break;
        case Format::Avif:
            r = vips_heifsave_buffer(out.get(), &buf, &len, "Q", v.quality, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                     "strip", TRUE, nullptr);
            break;
    }
    // libvips computes pixels on demand, so damage in the source may surface only here, while
    // encoding.
    if (r != 0) return Out{{}, VipsFailure("the variant could not be written")};
    // Frees the encoder's buffer on both returns below, and if copying it into the string throws.
    std::unique_ptr<void, decltype(&g_free)> owned(buf, g_free);
    if (len > limits.max_output_bytes) {
        return Out{{}, HttpError(422, "the variant would be " + std::to_string(len) + " bytes, more than the " +
                                          std::to_string(limits.max_output_bytes) + " allowed")};
    }
    return Out{std::string(static_cast<const char*>(buf), len), Err{}};
}

}  // namespace platform::image
