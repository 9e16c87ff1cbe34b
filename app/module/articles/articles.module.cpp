/*
 * Builds the articles module on the heap for its caller to own, and registers the article routes
 * through the Articles slot of Controller.
 */
#include "app/module/articles/articles.module.hpp"

namespace app::module::articles {

std::unique_ptr<ArticlesModule> NewArticlesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<ArticlesModule>(db, std::move(log), app);
}

void RegisterArticlesRoutes(ArticlesRouter& router) { resource::RegisterRoutes<ArticlesResource, &Controller::Articles>(router); }

}  // namespace app::module::articles
