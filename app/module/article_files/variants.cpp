// Variants of images for the viewer ([images] on): `?w=320&format=webp`
// answers the image made smaller (and cropped, padded or converted), made
// once with libvips on threads of its own and kept in the store under a name
// derived from the image's tag and the variant, so that a replaced image
// gets new variants and an unchanged one is never made again.
#include "app/module/article_files/article_files.module.hpp"

#include "platform/http/conditional.hpp"
#include "platform/image/image.hpp"
#include "platform/s3/sigv4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

namespace app::module::article_files {

namespace {

using platform::http::HttpError;
namespace image = platform::image;

constexpr std::string_view kParams[] = {"w", "h", "fit", "format", "quality"};

// What a view asks for, read against the configured lists.
struct Asked {
    image::Variant variant;
    bool auto_format = false;  // chosen from the request's Accept
};

std::string Listed(const std::vector<int64_t>& values) {
    std::string out;
    for (int64_t v : values) out += (out.empty() ? "" : ", ") + std::to_string(v);
    return out;
}

// A number of `list`, else a 400 naming the parameter and the list.
Err ReadListed(const Ctx& c, std::string_view param, const std::vector<int64_t>& list, int& out) {
    const std::optional<std::string> text = c.Query(param);
    if (!text) return Err{};
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size() || std::find(list.begin(), list.end(), v) == list.end())
        return HttpError(400, std::string(param) + ": \"" + text->substr(0, 32) + "\" is not one of " + Listed(list));
    out = static_cast<int>(v);
    return Err{};
}

// The format of a variant that names none: the image's own, by its name.
image::Format OwnFormat(std::string_view name) {
    image::Format f = image::Format::Jpeg;
    std::string ext = platform::Lower(getFileExtension(name));
    if (ext == "gif") ext = "png";
    if (!image::ParseFormat(ext, f)) f = image::Format::Jpeg;
    return f;
}

// The best format the client takes: AVIF, then WebP, else the image's own.
image::Format AcceptedFormat(std::string_view accept, std::string_view name) {
    const std::string a = platform::Lower(accept);
    if (a.find("image/avif") != std::string::npos) return image::Format::Avif;
    if (a.find("image/webp") != std::string::npos) return image::Format::Webp;
    return OwnFormat(name);
}

Err ReadAsked(const Ctx& c, const config::ImagesConfig& cfg, std::string_view name, Asked& out) {
    image::Variant& v = out.variant;
    if (Err e = ReadListed(c, "w", cfg.Widths, v.width)) return e;
    if (Err e = ReadListed(c, "h", cfg.Widths, v.height)) return e;
    if (Err e = ReadListed(c, "quality", cfg.Qualities, v.quality)) return e;
    if (v.width == 0 && v.height == 0) return HttpError(400, "a variant needs w or h (one of " + Listed(cfg.Widths) + ")");
    if (const auto fit = c.Query("fit"); fit && !image::ParseFit(*fit, v.fit))
        return HttpError(400, "fit: \"" + fit->substr(0, 32) + "\" is not one of cover, contain, inside");
    const auto format = c.Query("format");
    out.auto_format = format == "auto";
    if (out.auto_format) {
        v.format = AcceptedFormat(c.Get("Accept"), name);
    } else if (!format) {
        v.format = OwnFormat(name);
    } else if (!image::ParseFormat(*format, v.format)) {
        return HttpError(400, "format: \"" + format->substr(0, 32) + "\" is not one of auto, avif, jpeg, png, webp");
    }
    return Err{};
}

// The variant's name in the store: under ".variants/", which no uploaded
// name can reach (an uploaded name never holds a slash), named by the hash
// of the image's name and tag and of the variant.
std::string VariantKey(std::string_view name, std::string_view etag, const image::Variant& v) {
    const std::string identity = std::string(name) + "\n" + std::string(etag) + "\n" + std::to_string(v.width) + "x" +
                             std::to_string(v.height) + "/" + std::to_string(static_cast<int>(v.fit)) + "/" +
                             std::to_string(v.quality) + "." + std::string(image::FormatName(v.format));
    return ".variants/" + platform::s3::Sha256Hex(identity) + "." + std::string(image::FormatName(v.format));
}

// The image's bytes into a temporary file (removed when this goes): libvips
// then reads what it needs of it, never the whole image into memory.
class TempFile {
public:
    TempFile() {
        path_ = (std::filesystem::temp_directory_path() / "portal-image-XXXXXX").string();
        fd_ = ::mkstemp(path_.data());
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (fd_ >= 0) ::unlink(path_.c_str());
    }
    bool Open() const { return fd_ >= 0; }
    bool Write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Reads the image into `file`, its first bytes into `head`.
asio::awaitable<Err> Download(platform::s3::Object& object, TempFile& file, std::string& head) {
    std::vector<char> piece(256 * 1024);
    while (true) {
        auto [n, err] = co_await object.Read(piece.data(), piece.size());
        if (err) co_return err;
        if (n == 0) co_return Err{};
        if (head.size() < 32) head.append(piece.data(), std::min<size_t>(n, 32 - head.size()));
        if (!file.Write(std::string_view(piece.data(), n))) co_return platform::MakeError("the image could not be kept for its variant");
    }
}

}  // namespace

bool AsksVariant(const Ctx& c) {
    return std::any_of(std::begin(kParams), std::end(kParams), [&](std::string_view p) { return c.Query(p).has_value(); });
}

articleFilesService::articleFilesService(resource::Repository<ArticleFilesResource>& repo, config::logger::Logger log,
                                         const config::MinioStorage& minio)
    : resource::Service<ArticleFilesResource>(repo, std::move(log)), MinioStorage(minio) {
    const config::ImagesConfig& im = minio.Cfg.Images;
    if (im.Enable) variants_ = std::make_unique<platform::WorkQueue>(static_cast<size_t>(im.Concurrency), static_cast<size_t>(im.Queue));
}

articleFilesService::~articleFilesService() = default;

asio::awaitable<Err> articleFilesService::VariantView(Ctx& c, std::unique_ptr<platform::s3::Client> client, std::string name) {
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    const config::Config& cfg = MinioStorage.Cfg;
    Asked asked;
    if (Err e = ReadAsked(c, cfg.Images, name, asked)) co_return e;

    // The image's tag names its variants: a replaced image has new ones.
    auto [info, serr] = co_await client->StatObject(bucket, name);
    if (serr) co_return serr;
    const std::string key = VariantKey(name, info.ETag, asked.variant);
    const std::string etag = "\"" + key.substr(10, 32) + "\"";
    const auto answer_headers = [&] {
        c.Type(image::ContentType(asked.variant.format));
        c.Set("ETag", etag);
        if (!cfg.Caching.ViewerCacheControl.empty()) c.Set("Cache-Control", cfg.Caching.ViewerCacheControl);
        if (asked.auto_format) c.Set("Vary", "Accept");
    };
    if (const std::string_view inm = c.Get("If-None-Match"); !inm.empty() && platform::http::NoneMatch(inm, etag)) {
        answer_headers();
        c.Status(304);
        c.SendString({});
        co_return Err{};
    }

    // Made before: sent from the store as any object is.
    {
        auto [object, oerr] = co_await OpenObject(*client, bucket, key);
        if (!oerr) {
            answer_headers();
            SendObject(c, std::move(client), std::move(object));
            co_return Err{};
        }
        const auto* store = oerr.As<platform::s3::StoreError>();
        if (!store || store->Status != 404) co_return oerr;
    }

    const image::Limits limits{cfg.Images.MaxInputPixels, static_cast<size_t>(cfg.Images.MaxOutputBytes)};
    if (info.Size > static_cast<uint64_t>(cfg.Images.MaxInputBytes))
        co_return HttpError(422, "the image is " + std::to_string(info.Size) + " bytes, more than the " +
                                     std::to_string(cfg.Images.MaxInputBytes) + " allowed");
    // Refused before the download when the queue is already full.
    if (variants_->Jobs() >= static_cast<size_t>(cfg.Images.Concurrency + cfg.Images.Queue))
        co_return HttpError(503, "Too many image variants are being made; try again shortly");
    auto file = std::make_shared<TempFile>();
    if (!file->Open()) co_return platform::MakeError("the image could not be kept for its variant");
    std::string head;
    {
        auto [object, oerr] = co_await OpenObject(*client, bucket, name, std::nullopt, info.ETag);
        if (oerr) co_return oerr;
        Err derr = co_await Download(object, *file, head);
        object.Close();
        if (derr) co_return derr;
    }
    if (!image::Readable(head)) co_return HttpError(422, "not an image the viewer can read");
    const image::Variant variant = asked.variant;
    // The making alone is timed: the wait in the queue and the store's reads are not its.
    auto made = co_await variants_->TryRun([file, variant, limits] {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = image::MakeVariant(file->Path(), variant, limits);
        return std::make_pair(std::move(out), std::chrono::steady_clock::now() - t0);
    });
    if (!made) co_return HttpError(503, "Too many image variants are being made; try again shortly");
    auto& [bytes, merr] = made->first;
    if (merr) co_return merr;
    Log.With(c.LogFields()).Info().Str("Service:Resource", "Article:Variant").Str("data", name).Str("variant", key)
        .Int("bytes", static_cast<int64_t>(bytes.size()))
        .Int("made_us", std::chrono::duration_cast<std::chrono::microseconds>(made->second).count()).Send();
    // Kept for the next view; a failure to keep it costs only the next view's work.
    if (Err e = co_await client->PutObject(bucket, key, bytes, static_cast<int64_t>(bytes.size())))
        Log.With(c.LogFields()).Error().Err(e).Str("data", key).Msg("an image variant could not be kept");
    answer_headers();
    c.SendString(bytes);
    co_return Err{};
}

}  // namespace app::module::article_files
