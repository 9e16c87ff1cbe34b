#include "app/module/article_files/article_files.module.hpp"

#include "platform/core/text.hpp"
#include "platform/core/time.hpp"
#include "platform/http/conditional.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>

namespace app::module::article_files {

namespace {

using platform::Lower;

struct Tables {
    std::map<std::string, std::string> exact;
    std::map<std::string, std::string> lower;
};

const Tables& HostTables() {
    static const Tables t = [] {
        std::string text;
        if (std::ifstream in("/etc/mime.types", std::ios::binary); in) {
            std::ostringstream os;
            os << in.rdbuf();
            text = os.str();
        }
        Tables out;
        out.exact = MimeTable(text);
        for (const auto& [ext, type] : out.exact) out.lower[Lower(ext)] = type;
        return out;
    }();
    return t;
}

// The most of an object a view holds at once.
constexpr size_t kViewPieceBytes = 256 * 1024;

// Types a browser runs script in when it shows them: served from the API's
// own origin, they are shown in a sandbox of their own.
bool RunsScript(std::string_view type) {
    std::string media = Lower(type.substr(0, type.find(';')));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    return media == "text/html" || media == "application/xhtml+xml" || media == "image/svg+xml" || media == "text/xml" ||
           media == "application/xml" || media.ends_with("+xml") || media.find("javascript") != std::string::npos ||
           media.find("ecmascript") != std::string::npos;
}

void SetViewerType(Ctx& c, const std::string& type) {
    c.Type(type);
    if (RunsScript(type)) c.Set("Content-Security-Policy", "sandbox");
}

// The validators and caching headers of a view ([caching] on).
void SetValidators(Ctx& c, const platform::s3::ObjectInfo& info, const config::Config& cfg) {
    c.Set("Accept-Ranges", "bytes");
    if (!info.ETag.empty()) c.Set("ETag", info.ETag);
    if (info.LastModified) c.Set("Last-Modified", platform::http::FormatHttpDate(*info.LastModified));
    if (!cfg.Caching.ViewerCacheControl.empty()) c.Set("Cache-Control", cfg.Caching.ViewerCacheControl);
    // A text object may go out compressed, depending on the request's codings.
    if (cfg.Middleware.Compress.Enable) c.Set("Vary", "Accept-Encoding");
}

// The object's metadata as an answer made at `now` gives it: its
// modification time no later than the answer's Date.
platform::s3::ObjectInfo AnsweredAt(platform::s3::ObjectInfo info, int64_t now) {
    if (info.LastModified) info.LastModified = platform::http::LastModifiedAt(*info.LastModified, now);
    return info;
}

// Whether the client's copy is current (RFC 9110 §13.2.2: If-None-Match
// decides when given, else If-Modified-Since).
bool NotModified(const Ctx& c, const platform::s3::ObjectInfo& info, int64_t now) {
    const std::string_view inm = c.Get("If-None-Match");
    if (!inm.empty()) return platform::http::NoneMatch(inm, info.ETag);
    const std::string_view ims = c.Get("If-Modified-Since");
    return !ims.empty() && info.LastModified && platform::http::NotModifiedSince(ims, *info.LastModified, now);
}

}  // namespace

// Asks the store for the object (or `span` of it, while its tag is
// `if_match`). A failure before the first byte is answered like any other
// error.
asio::awaitable<std::pair<platform::s3::Object, Err>> OpenObject(platform::s3::Client& client, const std::string& bucket,
                                                                 std::string_view name, std::optional<platform::s3::Span> span,
                                                                 std::string_view if_match) {
    using Out = std::pair<platform::s3::Object, Err>;
    auto [object, oerr] = client.GetObject(bucket, name);
    if (oerr) co_return Out{platform::s3::Object{}, oerr};
    if (Err e = co_await object.Open(span, if_match)) {
        object.Close();
        co_return Out{platform::s3::Object{}, e};
    }
    co_return Out{std::move(object), Err{}};
}

// The bytes go to the client as they come from the store, a piece at a
// time: a view holds at most one piece, whatever the object's size.
void SendObject(Ctx& c, std::unique_ptr<platform::s3::Client> client, platform::s3::Object object) {
    struct Transfer {
        std::unique_ptr<platform::s3::Client> client;
        platform::s3::Object object;
        ~Transfer() { object.Close(); }
    };
    auto transfer = std::make_shared<Transfer>();
    transfer->client = std::move(client);
    transfer->object = std::move(object);
    c.SendStream(transfer->object.Size(), [transfer](platform::http::BodyWriter& out) -> asio::awaitable<Err> {
        std::vector<char> piece(kViewPieceBytes);
        while (true) {
            auto [n, rerr] = co_await transfer->object.Read(piece.data(), piece.size());
            if (rerr) co_return rerr;
            if (n == 0) co_return Err{};
            if (Err e = co_await out.Write(std::string_view(piece.data(), n))) co_return e;
        }
    });
}

// Names that a path cannot carry as an object's own: a client or proxy that
// normalises the path would read another one. An uploaded name never holds a
// slash; one decoded from a viewer's path would make another path of the
// store's request.
Err CheckViewableName(std::string_view name) {
    if (name == "." || name == "..") return platform::http::HttpError(400, "Object name cannot be \".\" or \"..\"");
    if (name.find('/') != std::string_view::npos) return platform::http::HttpError(400, "Object name cannot hold \"/\"");
    return Err{};
}

std::map<std::string, std::string> MimeTable(std::string_view mime_types_text) {
    std::map<std::string, std::string> table = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // "type ext ext ..." per line; '#' starts a comment.
    std::istringstream in{std::string(mime_types_text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string type;
        if (!(fields >> type) || type[0] == '#') continue;
        if (type.rfind("text/", 0) == 0 && Lower(type).find("charset=") == std::string::npos) type += "; charset=utf-8";
        std::string ext;
        while (fields >> ext) {
            if (ext[0] == '#') break;
            table["." + ext] = type;
        }
    }
    return table;
}

std::string MimeTypeByExtension(std::string_view ext) {
    const Tables& t = HostTables();
    if (auto it = t.exact.find(std::string(ext)); it != t.exact.end()) return it->second;
    if (auto it = t.lower.find(Lower(ext)); it != t.lower.end()) return it->second;
    return {};
}

std::string getFileExtension(std::string_view name) {
    const size_t last = name.rfind('.');
    if (last == std::string_view::npos) return {};
    if (last == 0) return {};  // the only dot stands first: ".profile"
    return std::string(name.substr(last + 1));
}

std::string ViewedName(std::string_view segment) {
    // A segment whose escapes are not all well formed ("100%.pdf") is a
    // name written as it is.
    const auto escaped = boost::urls::make_pct_string_view(segment);
    if (!escaped) return std::string(segment);
    return escaped->decode();
}

std::string ObjectName(std::string_view filename) {
    while (!filename.empty() && (filename.back() == '/' || filename.back() == '\\')) filename.remove_suffix(1);
    if (filename.size() >= 2 && filename[1] == ':' && std::isalpha(static_cast<unsigned char>(filename[0])))
        filename.remove_prefix(2);
    const size_t sep = filename.find_last_of("/\\");
    if (sep != std::string_view::npos) filename.remove_prefix(sep + 1);
    return std::string(filename);
}

// ---------------------------------------------------------------- service

asio::awaitable<Err> articleFilesService::Viewer(Ctx& c, std::string_view name) {
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "Article:Uploads").Str("data", name).Send();
    // Whatever the object holds, the browser takes the type given here.
    c.Set("X-Content-Type-Options", "nosniff");
    if (Err e = CheckViewableName(name)) co_return e;
    // A variant's first request, for the image's tag, shows whether the bucket is there.
    if (MinioStorage.Cfg.Images.Enable && AsksVariant(c)) {
        auto [client, err] = MinioStorage.Client(co_await asio::this_coro::executor, c.OutgoingTraceparent());
        if (err) co_return err;
        co_return co_await VariantView(c, std::move(client), std::string(name));
    }

    auto [client, cerr] = co_await MinioStorage.ConnectMinio(c.OutgoingTraceparent());
    if (cerr) co_return cerr;

    std::string type = MimeTypeByExtension("." + getFileExtension(name));
    if (type.empty()) type = "application/octet-stream";
    if (MinioStorage.Cfg.Caching.Enable) co_return co_await CachedView(c, std::move(client), name, type);

    // A HEAD is answered from the object's metadata.
    if (c.Method() == "HEAD") {
        auto [info, serr] = co_await client->StatObject(bucket, name);
        if (serr) co_return serr;
        SetViewerType(c, type);
        c.SendStream(info.Size, [](platform::http::BodyWriter&) -> asio::awaitable<Err> { co_return Err{}; });
        co_return Err{};
    }

    auto [object, oerr] = co_await OpenObject(*client, bucket, name);
    if (oerr) co_return oerr;
    SetViewerType(c, type);
    SendObject(c, std::move(client), std::move(object));
    co_return Err{};
}

// A view with validators and ranges. Without a condition or a range the
// object is read at once, its tag and time taken from that reply; with one,
// its metadata is asked first, and the bytes are read (whole or the one range
// asked for) only while the object still has the tag that decided.
asio::awaitable<Err> articleFilesService::CachedView(Ctx& c, std::unique_ptr<platform::s3::Client> client,
                                                     std::string_view name, const std::string& type) {
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    const config::Config& cfg = MinioStorage.Cfg;
    const bool head = c.Method() == "HEAD";
    const std::string_view range_header = head ? std::string_view() : c.Get("Range");
    const bool conditional = head || !range_header.empty() || !c.Get("If-None-Match").empty() ||
                             !c.Get("If-Modified-Since").empty();
    // Before the answer's Date is taken, so never after it.
    const int64_t now = std::time(nullptr);
    // One entry per view: how it was answered, and which bytes went.
    const auto logged = [&](int status, std::string_view range) {
        c.Status(status);
        Log.With(c.LogFields()).Info().Str("Service:Resource", "Article:View").Str("data", name).Int("status", status)
            .Str("range", range).Send();
    };
    if (!conditional) {
        auto [object, oerr] = co_await OpenObject(*client, bucket, name);
        if (oerr) co_return oerr;
        SetViewerType(c, type);
        SetValidators(c, AnsweredAt(object.Info(), now), cfg);
        logged(200, {});
        SendObject(c, std::move(client), std::move(object));
        co_return Err{};
    }

    auto [stat, serr] = co_await client->StatObject(bucket, name);
    if (serr) co_return serr;
    const platform::s3::ObjectInfo info = AnsweredAt(std::move(stat), now);
    SetViewerType(c, type);
    SetValidators(c, info, cfg);
    if (NotModified(c, info, now)) {
        logged(304, {});
        c.SendString({});
        co_return Err{};
    }
    if (head) {
        logged(200, {});
        c.SendStream(info.Size, [](platform::http::BodyWriter&) -> asio::awaitable<Err> { co_return Err{}; });
        co_return Err{};
    }
    platform::http::RangeAnswer range = platform::http::ReadRange(range_header, info.Size);
    const std::string_view if_range = c.Get("If-Range");
    if (!if_range.empty() && !platform::http::IfRangeHolds(if_range, info.ETag, info.LastModified))
        range = platform::http::RangeAnswer{};
    if (range.kind == platform::http::RangeKind::Unsatisfiable) {
        c.Set("Content-Range", platform::http::UnsatisfiedRange(info.Size));
        logged(416, platform::http::UnsatisfiedRange(info.Size));
        c.SendString({});
        co_return Err{};
    }
    std::optional<platform::s3::Span> span;
    if (range.kind == platform::http::RangeKind::Single) span = platform::s3::Span{range.range.first, range.range.last};
    auto [object, oerr] = co_await OpenObject(*client, bucket, name, span, info.ETag);
    if (oerr) co_return oerr;
    if (span) {
        c.Set("Content-Range", platform::http::ContentRange(range.range, info.Size));
        logged(206, platform::http::ContentRange(range.range, info.Size));
    } else {
        logged(200, {});
    }
    SendObject(c, std::move(client), std::move(object));
    co_return Err{};
}

// ---------------------------------------------------------------- controller

asio::awaitable<Err> articleFilesController::Uploader(Ctx& c) {
    if (Err e = co_await service_.Uploader(c)) co_return e;
    co_return utils::response::Resp(c, {.Messages = {boost::json::value("ArticleFiles successfully upload")}});
}

asio::awaitable<Err> articleFilesController::Viewer(Ctx& c) {
    co_return co_await service_.Viewer(c, ViewedName(c.Params("id")));
}

// ---------------------------------------------------------------- module

std::unique_ptr<ArticleFilesModule> NewArticleFilesModule(database::Database& db, config::logger::Logger log,
                                                          platform::http::App& app, const config::MinioStorage& minio) {
    return std::make_unique<ArticleFilesModule>(db, std::move(log), app, minio);
}

void RegisterArticleFilesRoutes(ArticleFilesRouter& router) {
    auto g = router.App.MakeGroup(ArticleFilesResource::BasePath);
    articleFilesController& c = *router.Controller.ArticleFiles;
    resource::RegisterRecordRoutes<ArticleFilesResource>(g, c);
    g.Post("/uploader", [&c](Ctx& ctx) { return c.Uploader(ctx); }, "ArticleFiles.Uploader");
    RegisterUploadRules(router.App, c.Cfg());
    RegisterResumableRoutes(router.App, c.Service());
    g.Get("/viewer/:id", [&c](Ctx& ctx) { return c.Viewer(ctx); }, "ArticleFiles.Viewer");
}

}  // namespace app::module::article_files
