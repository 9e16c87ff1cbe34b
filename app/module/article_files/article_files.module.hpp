// Records of files attached to articles.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

#include <memory>

namespace app::module::article_files {

struct ArticleFilesResource {
    using Row = database::entity::ArticleFiles;
    static constexpr std::string_view Name = "ArticleFiles";
    static constexpr std::string_view BasePath = "/article-files";
};

struct Controller {
    resource::Controller<ArticleFilesResource>* ArticleFiles = nullptr;
};

using ArticleFilesCreateRequest = resource::CreateRequest<ArticleFilesResource>;
using ArticleFilesUpdateRequest = resource::UpdateRequest<ArticleFilesResource>;
using ArticleFilesQueryRequest = resource::QueryRequest<ArticleFilesResource>;
using ArticleFilesResponse = resource::Response<ArticleFilesResource>;
using ArticleFilesRepository = resource::Repository<ArticleFilesResource>;
using ArticleFilesService = resource::Service<ArticleFilesResource>;
using ArticleFilesController = resource::Controller<ArticleFilesResource>;
using ArticleFilesRouter = resource::Router<ArticleFilesResource, Controller>;
using ArticleFilesModule = resource::Module<ArticleFilesResource, Controller, &Controller::ArticleFiles>;

inline constexpr auto ArticleFilesResponseMapper = &resource::ResponseMapper<ArticleFilesResource>;
inline constexpr auto NewArticleFilesRepository = &resource::NewRepository<ArticleFilesResource>;
inline constexpr auto NewArticleFilesService = &resource::NewService<ArticleFilesResource>;
inline constexpr auto NewArticleFilesController = &resource::NewController<ArticleFilesResource>;
inline constexpr auto NewController = &ArticleFilesModule::Wrap;
inline constexpr auto NewArticleFilesRouter = &resource::NewRouter<ArticleFilesResource, Controller>;

std::unique_ptr<ArticleFilesModule> NewArticleFilesModule(database::Database& db, config::logger::Logger log, platform::http::App& app);
void RegisterArticleFilesRoutes(ArticleFilesRouter& router);

}  // namespace app::module::article_files
