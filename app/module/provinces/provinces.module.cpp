/*
 * Builds the provinces module for the caller to own, and registers the province routes through the
 * Provinces slot of Controller.
 */
#include "app/module/provinces/provinces.module.hpp"

namespace app::module::provinces {

std::unique_ptr<ProvincesModule> NewProvincesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<ProvincesModule>(db, std::move(log), app);
}

void RegisterProvincesRoutes(ProvincesRouter& router) { resource::RegisterRoutes<ProvincesResource, &Controller::Provinces>(router); }

}  // namespace app::module::provinces
