/*
 * Constructs the public information files module, gives the caller ownership of it, and registers
 * its routes through the PpidDataFiles slot of Controller.
 */
#include "app/module/ppid_data_files/ppid_data_files.module.hpp"

namespace app::module::ppid_data_files {

std::unique_ptr<PpidDataFilesModule> NewPpidDataFilesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<PpidDataFilesModule>(db, std::move(log), app);
}

void RegisterPpidDataFilesRoutes(PpidDataFilesRouter& router) { resource::RegisterRoutes<PpidDataFilesResource, &Controller::PpidDataFiles>(router); }

}  // namespace app::module::ppid_data_files
