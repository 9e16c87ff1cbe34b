/*
 * Constructs the magazine files module for the caller to own, and registers its routes through the
 * MagazineFiles slot of Controller, with the stock handlers.
 */
#include "app/module/magazine_files/magazine_files.module.hpp"

namespace app::module::magazine_files {

std::unique_ptr<MagazineFilesModule> NewMagazineFilesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<MagazineFilesModule>(db, std::move(log), app);
}

void RegisterMagazineFilesRoutes(MagazineFilesRouter& router) { resource::RegisterRoutes<MagazineFilesResource, &Controller::MagazineFiles>(router); }

}  // namespace app::module::magazine_files
