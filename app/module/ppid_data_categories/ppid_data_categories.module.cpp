/*
 * Allocates the public information categories module, returns it in a unique_ptr that makes the
 * caller its owner, and registers the routes through the PpidDataCategories slot of Controller.
 */
#include "app/module/ppid_data_categories/ppid_data_categories.module.hpp"

namespace app::module::ppid_data_categories {

std::unique_ptr<PpidDataCategoriesModule> NewPpidDataCategoriesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<PpidDataCategoriesModule>(db, std::move(log), app);
}

void RegisterPpidDataCategoriesRoutes(PpidDataCategoriesRouter& router) { resource::RegisterRoutes<PpidDataCategoriesResource, &Controller::PpidDataCategories>(router); }

}  // namespace app::module::ppid_data_categories
