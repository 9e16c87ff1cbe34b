/*
 * Builds the menu entries module for its caller to own, and registers the menu routes through the
 * MasterMenus slot of Controller.
 */
#include "app/module/master_menus/master_menus.module.hpp"

namespace app::module::master_menus {

std::unique_ptr<MasterMenusModule> NewMasterMenusModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<MasterMenusModule>(db, std::move(log), app);
}

void RegisterMasterMenusRoutes(MasterMenusRouter& router) { resource::RegisterRoutes<MasterMenusResource, &Controller::MasterMenus>(router); }

}  // namespace app::module::master_menus
