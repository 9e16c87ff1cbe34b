// Records of files attached to articles, and the upload and viewing of the
// files themselves through the object store.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"
#include "config/config/minio.hpp"
#include "platform/core/runtime.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace app::module::article_files {

namespace asio = boost::asio;
using platform::Err;
using platform::http::Ctx;

struct ArticleFilesResource {
    using Row = database::entity::ArticleFiles;
    static constexpr std::string_view Name = "ArticleFiles";
    static constexpr std::string_view BasePath = "/article-files";
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("article", "articles", "article_id"),
        resource::ToOne("created_by", "users", "created_by_id"),
    };
};

class ResumableUploads;
struct ResumableDeleter {
    void operator()(ResumableUploads* r) const;
};

// The record operations of the pattern, plus Uploader and Viewer.
class articleFilesService : public resource::Service<ArticleFilesResource> {
public:
    articleFilesService(resource::Repository<ArticleFilesResource>& repo, config::logger::Logger log,
                        const config::MinioStorage& minio);
    ~articleFilesService();

    // Stores every file part named "files" as an object named after its file.
    asio::awaitable<Err> Uploader(Ctx& c);
    // The same for a body read as it arrives.
    asio::awaitable<Err> StreamedUpload(Ctx& c, platform::http::BodySource& body);
    // Answers the object `name` with a content type chosen from its extension.
    asio::awaitable<Err> Viewer(Ctx& c, std::string_view name);
    // The same with validators, conditional requests and byte ranges ([caching] on).
    asio::awaitable<Err> CachedView(Ctx& c, std::unique_ptr<platform::s3::Client> client, std::string_view name,
                                    const std::string& type);
    // A variant of the image `name` (`?w=320&format=webp`, [images] on): kept
    // in the store under a name derived from the image's tag and the
    // variant, made once on the variants' own threads.
    asio::awaitable<Err> VariantView(Ctx& c, std::unique_ptr<platform::s3::Client> client, std::string name);

    // The uploads in progress of the resumable routes (made when first asked for).
    ResumableUploads& Resumable();

    const config::MinioStorage& MinioStorage;

private:
    std::unique_ptr<platform::WorkQueue> variants_;  // [images] on
    std::unique_ptr<ResumableUploads, ResumableDeleter> resumable_;
};

class articleFilesController : public resource::Controller<ArticleFilesResource, articleFilesService> {
public:
    explicit articleFilesController(articleFilesService& service)
        : resource::Controller<ArticleFilesResource, articleFilesService>(service) {}

    asio::awaitable<Err> Uploader(Ctx& c);
    asio::awaitable<Err> Viewer(Ctx& c);
    const config::Config& Cfg() const { return service_.MinioStorage.Cfg; }
    articleFilesService& Service() { return service_; }
};

struct Controller {
    articleFilesController* ArticleFiles = nullptr;
};

using ArticleFilesCreateRequest = resource::CreateRequest<ArticleFilesResource>;
using ArticleFilesUpdateRequest = resource::UpdateRequest<ArticleFilesResource>;
using ArticleFilesQueryRequest = resource::QueryRequest<ArticleFilesResource>;
using ArticleFilesResponse = resource::Response<ArticleFilesResource>;
using ArticleFilesRepository = resource::Repository<ArticleFilesResource>;
using ArticleFilesService = articleFilesService;
using ArticleFilesController = articleFilesController;
using ArticleFilesRouter = resource::Router<ArticleFilesResource, Controller>;
using ArticleFilesModule = resource::Module<ArticleFilesResource, Controller, &Controller::ArticleFiles,
                                            articleFilesService, articleFilesController>;

inline constexpr auto ArticleFilesResponseMapper = &resource::ResponseMapper<ArticleFilesResource>;
inline constexpr auto NewArticleFilesRepository = &resource::NewRepository<ArticleFilesResource>;
inline constexpr auto NewArticleFilesService =
    &resource::NewService<ArticleFilesResource, articleFilesService, const config::MinioStorage>;
inline constexpr auto NewArticleFilesController = &resource::NewController<ArticleFilesResource, articleFilesService>;
inline constexpr auto NewController = &ArticleFilesModule::Wrap;
inline constexpr auto NewArticleFilesRouter = &resource::NewRouter<ArticleFilesResource, Controller>;

std::unique_ptr<ArticleFilesModule> NewArticleFilesModule(database::Database& db, config::logger::Logger log,
                                                          platform::http::App& app, const config::MinioStorage& minio);
void RegisterArticleFilesRoutes(ArticleFilesRouter& router);

// This resource as the registry lists it.
using ArticleFilesEntry = resource::Entry<ArticleFilesModule, &NewArticleFilesModule, &RegisterArticleFilesRoutes>;

// The extension a content type is chosen by: the text after the last dot;
// empty without a dot or for a name whose only dot stands first (".profile").
std::string getFileExtension(std::string_view name);
// The content type of an extension with its leading dot (".pdf"): looked up
// as written, then in lower case; empty when unknown. The built-in table is
// extended and overridden by /etc/mime.types.
std::string MimeTypeByExtension(std::string_view ext);
// Builds the table from the built-in entries and the text of a mime.types file.
std::map<std::string, std::string> MimeTable(std::string_view mime_types_text);
// The object name of an uploaded file: the last element of the client's file
// name (trailing slashes and backslashes, a drive and directories removed).
std::string ObjectName(std::string_view filename);
// Refuses (400) names a viewer's path cannot carry as an object's own.
Err CheckViewableName(std::string_view name);
// The current local time to whole seconds, "Z" for a zero offset (the log entries' "timestamp").
std::string Timestamp();
// The uploader's body rule: its own limit, `[objectstorage] max-upload-size`,
// and, past the server's limit, a body read as it arrives.
void RegisterUploadRules(platform::http::App& app, const config::Config& cfg);

// The routes of resumable uploads under /article-files/resumable/
// ([uploads] resumable = true; none otherwise).
void RegisterResumableRoutes(platform::http::App& app, articleFilesService& service);
// Whether a view asks for a variant: any of w, h, fit, format or quality.
bool AsksVariant(const Ctx& c);
// Asks the store for the object (or `span` of it, while its tag is
// `if_match`); a failure before the first byte is answered like any other.
asio::awaitable<std::pair<platform::s3::Object, Err>> OpenObject(platform::s3::Client& client, const std::string& bucket,
                                                                 std::string_view name,
                                                                 std::optional<platform::s3::Span> span = std::nullopt,
                                                                 std::string_view if_match = {});
// Sends the opened object to the client a piece at a time.
void SendObject(Ctx& c, std::unique_ptr<platform::s3::Client> client, platform::s3::Object object);

// The object name a viewer path's segment names: its percent-escapes
// decoded (as browsers write names with blanks and accents); a segment with
// a malformed escape is taken as written.
std::string ViewedName(std::string_view segment);

}  // namespace app::module::article_files
