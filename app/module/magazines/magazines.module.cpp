/*
 * Makes the magazines module and passes its ownership to the caller, and registers the magazine
 * routes through the Magazines slot of Controller.
 */
#include "app/module/magazines/magazines.module.hpp"

namespace app::module::magazines {

std::unique_ptr<MagazinesModule> NewMagazinesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<MagazinesModule>(db, std::move(log), app);
}

void RegisterMagazinesRoutes(MagazinesRouter& router) { resource::RegisterRoutes<MagazinesResource, &Controller::Magazines>(router); }

}  // namespace app::module::magazines
