#include "app/module/article_files/article_files.module.hpp"

namespace app::module::article_files {

std::unique_ptr<ArticleFilesModule> NewArticleFilesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<ArticleFilesModule>(db, std::move(log), app);
}

void RegisterArticleFilesRoutes(ArticleFilesRouter& router) { resource::RegisterRoutes<ArticleFilesResource, &Controller::ArticleFiles>(router); }

}  // namespace app::module::article_files
