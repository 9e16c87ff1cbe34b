/*
 * Builds the user levels module and installs its routes, both by giving the shared resource
 * templates this resource's types.
 */
#include "app/module/user_levels/user_levels.module.hpp"

namespace app::module::user_levels {

std::unique_ptr<UserLevelsModule> NewUserLevelsModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<UserLevelsModule>(db, std::move(log), app);
}

// The member pointer picks the field of Controller that serves these routes.
void RegisterUserLevelsRoutes(UserLevelsRouter& router) { resource::RegisterRoutes<UserLevelsResource, &Controller::UserLevels>(router); }

}  // namespace app::module::user_levels
