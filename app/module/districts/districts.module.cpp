/*
 * Allocates the districts module and returns it as the caller's property, and registers the
 * district routes through the Districts slot of Controller.
 */
#include "app/module/districts/districts.module.hpp"

namespace app::module::districts {

std::unique_ptr<DistrictsModule> NewDistrictsModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<DistrictsModule>(db, std::move(log), app);
}

void RegisterDistrictsRoutes(DistrictsRouter& router) { resource::RegisterRoutes<DistrictsResource, &Controller::Districts>(router); }

}  // namespace app::module::districts
