/*
 * Creates the module for article and category links and registers its routes, leaving the work to
 * the shared resource templates.
 */
#include "app/module/article_category_details/article_category_details.module.hpp"

namespace app::module::article_category_details {

std::unique_ptr<ArticleCategoryDetailsModule> NewArticleCategoryDetailsModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    // The logger arrives by value and is moved on, sparing a second copy.
    return std::make_unique<ArticleCategoryDetailsModule>(db, std::move(log), app);
}

void RegisterArticleCategoryDetailsRoutes(ArticleCategoryDetailsRouter& router) { resource::RegisterRoutes<ArticleCategoryDetailsResource, &Controller::ArticleCategoryDetails>(router); }

}  // namespace app::module::article_category_details
