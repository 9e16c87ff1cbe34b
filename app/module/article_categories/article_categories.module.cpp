/*
 * Creates the article categories module and registers its routes, both through the shared resource
 * templates.
 */
#include "app/module/article_categories/article_categories.module.hpp"

namespace app::module::article_categories {

std::unique_ptr<ArticleCategoriesModule> NewArticleCategoriesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<ArticleCategoriesModule>(db, std::move(log), app);
}

// The member pointer selects which controller of the router's set to use.
void RegisterArticleCategoriesRoutes(ArticleCategoriesRouter& router) { resource::RegisterRoutes<ArticleCategoriesResource, &Controller::ArticleCategories>(router); }

}  // namespace app::module::article_categories
