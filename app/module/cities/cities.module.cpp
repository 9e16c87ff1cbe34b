/*
 * Creates the cities module, handing its ownership to the caller, and registers the city routes
 * through the Cities slot of Controller.
 */
#include "app/module/cities/cities.module.hpp"

namespace app::module::cities {

std::unique_ptr<CitiesModule> NewCitiesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<CitiesModule>(db, std::move(log), app);
}

void RegisterCitiesRoutes(CitiesRouter& router) { resource::RegisterRoutes<CitiesResource, &Controller::Cities>(router); }

}  // namespace app::module::cities
