#include "app/module/article_files/article_files.module.hpp"

#include "platform/core/time.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

namespace app::module::article_files {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The current local time to whole seconds, "Z" for a zero offset.
std::string Timestamp() {
    platform::Time t = platform::Time::Now();
    t.nsec = 0;
    return platform::FormatRFC3339(t);
}

// "content-type" -> "Content-Type"
std::string CanonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

// The upload loop's description of one file part.
boost::json::value PartDescription(const platform::http::FormFile& f, std::string_view filename) {
    std::map<std::string, boost::json::array> headers;
    for (const auto& [name, value] : f.headers) headers[CanonicalHeaderName(name)].emplace_back(value);
    boost::json::object h;
    for (auto& [name, values] : headers) h[name] = std::move(values);
    boost::json::object d;
    d["Filename"] = filename;
    d["Header"] = std::move(h);
    d["Size"] = static_cast<int64_t>(f.Size());
    return d;
}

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

}  // namespace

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

std::string ObjectName(std::string_view filename) {
    while (!filename.empty() && (filename.back() == '/' || filename.back() == '\\')) filename.remove_suffix(1);
    if (filename.size() >= 2 && filename[1] == ':' && std::isalpha(static_cast<unsigned char>(filename[0])))
        filename.remove_prefix(2);
    const size_t sep = filename.find_last_of("/\\");
    if (sep != std::string_view::npos) filename.remove_prefix(sep + 1);
    return std::string(filename);
}

// ---------------------------------------------------------------- service

asio::awaitable<Err> articleFilesService::Uploader(Ctx& c) {
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    auto [form, ferr] = c.MultipartFormData();
    if (ferr) co_return ferr;
    const std::vector<const platform::http::FormFile*> files = form->Files("files");

    auto [client, cerr] = co_await MinioStorage.ConnectMinio();
    if (cerr) co_return cerr;

    for (const platform::http::FormFile* file : files) {
        const std::string name = ObjectName(file->filename);
        const boost::json::value description = PartDescription(*file, name);
        Log.Info().Str("timestamp", Timestamp()).Str("Service:Resource", "Uploader:: loop1").Any("data", description).Send();
        // The part's bytes are already in memory: opening cannot fail.
        if (Err e = co_await client->PutObject(bucket, name, file->content, static_cast<int64_t>(file->Size()))) co_return e;
    }
    Log.Info().Str("timestamp", Timestamp()).Str("Service:Resource", "User:All").Str("data", "Successfully uploaded").Send();
    co_return Err{};
}

asio::awaitable<Err> articleFilesService::Viewer(Ctx& c, std::string_view name) {
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    Log.Info().Str("timestamp", Timestamp()).Str("Service:Resource", "Article:Uploads").Str("data", name).Send();

    auto [client, cerr] = co_await MinioStorage.ConnectMinio();
    if (cerr) co_return cerr;
    auto [object, oerr] = client->GetObject(bucket, name);
    if (oerr) co_return oerr;

    std::string type = MimeTypeByExtension("." + getFileExtension(name));
    if (type.empty()) type = "application/octet-stream";
    c.Type(type);

    Err copied = co_await object.CopyTo(c.ResponseBody());
    object.Close();
    co_return copied;
}

// ---------------------------------------------------------------- controller

asio::awaitable<Err> articleFilesController::Uploader(Ctx& c) {
    if (Err e = co_await service_.Uploader(c)) co_return e;
    co_return utils::response::Resp(c, {.Messages = {boost::json::value("ArticleFiles successfully upload")}});
}

asio::awaitable<Err> articleFilesController::Viewer(Ctx& c) {
    co_return co_await service_.Viewer(c, c.Params("id"));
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
    g.Get("/viewer/:id", [&c](Ctx& ctx) { return c.Viewer(ctx); }, "ArticleFiles.Viewer");
}

}  // namespace app::module::article_files
