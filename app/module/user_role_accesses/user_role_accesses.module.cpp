/*
 * Builds the user role accesses module and installs its routes, both by giving the shared resource
 * templates this resource's types.
 */
#include "app/module/user_role_accesses/user_role_accesses.module.hpp"

namespace app::module::user_role_accesses {

std::unique_ptr<UserRoleAccessesModule> NewUserRoleAccessesModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<UserRoleAccessesModule>(db, std::move(log), app);
}

// The member pointer picks the field of Controller that serves these routes.
void RegisterUserRoleAccessesRoutes(UserRoleAccessesRouter& router) { resource::RegisterRoutes<UserRoleAccessesResource, &Controller::UserRoleAccesses>(router); }

}  // namespace app::module::user_role_accesses
