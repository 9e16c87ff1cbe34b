/*
 * Builds the users module and installs its routes, both by giving the shared resource templates
 * this resource's types.
 */
#include "app/module/users/users.module.hpp"

namespace app::module::users {

std::unique_ptr<UsersModule> NewUsersModule(database::Database& db, config::logger::Logger log, platform::http::App& app) {
    return std::make_unique<UsersModule>(db, std::move(log), app);
}

// The member pointer picks the field of Controller that serves these routes.
void RegisterUsersRoutes(UsersRouter& router) { resource::RegisterRoutes<UsersResource, &Controller::Users>(router); }

}  // namespace app::module::users
