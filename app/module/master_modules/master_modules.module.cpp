/*
 * Creates the module that serves the master_modules resource, leaves its ownership to the caller,
 * and registers the routes through the MasterModules slot of Controller.
 */
#include "app/module/master_modules/master_modules.module.hpp"

namespace app::module::master_modules {

std::unique_ptr<MasterModulesModule> NewMasterModulesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<MasterModulesModule>(db, std::move(log), app);
}

void RegisterMasterModulesRoutes(MasterModulesRouter& router) { resource::RegisterRoutes<MasterModulesResource, &Controller::MasterModules>(router); }

}  // namespace app::module::master_modules
