/*
 * Builds the user roles module and installs its routes, both by giving the shared resource
 * templates this resource's types.
 */
#include "app/module/user_roles/user_roles.module.hpp"

namespace app::module::user_roles {

std::unique_ptr<UserRolesModule> NewUserRolesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<UserRolesModule>(db, std::move(log), app);
}

// The member pointer picks the field of Controller that serves these routes.
void RegisterUserRolesRoutes(UserRolesRouter& router) { resource::RegisterRoutes<UserRolesResource, &Controller::UserRoles>(router); }

}  // namespace app::module::user_roles
