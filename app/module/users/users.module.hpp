// Users of the portal.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::users {

// Users, roles and levels refer to one another in a circle, and "created_by" leads back to users
// itself. This resolves because each relation keeps a pointer to its target table, not a copy of
// it.
struct UsersResource {
    using Row = database::entity::Users;
    static constexpr std::string_view Name = "Users";
    static constexpr std::string_view BasePath = "/users";
    // Rules name the field in record style ("Username"), whereas relations and Searchable below
    // use column names ("username").
    static constexpr resource::Rule Rules[] = {{"Username", "required,lowercase"}, {"Email", "required,email"}};
    // user_role_id and user_levels_id are also named by the "users" relations of UserRolesResource
    // and UserLevelsResource, so a renamed column must change in both places.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("user_role", "user_roles", "user_role_id"),
        resource::ToOne("user_level", "user_levels", "user_levels_id"),
        resource::ToOne("created_by", "users", "created_by_id"),
    };
    // Copied into the table's searchable list when the table is first built.
    static constexpr std::string_view Searchable[] = {"username", "fullname"};
};

// Null until a controller is set; the Module alias is tied to this member.
struct Controller {
    resource::Controller<UsersResource>* Users = nullptr;
};

using UsersCreateRequest = resource::CreateRequest<UsersResource>;
using UsersUpdateRequest = resource::UpdateRequest<UsersResource>;
using UsersQueryRequest = resource::QueryRequest<UsersResource>;
using UsersResponse = resource::Response<UsersResource>;
using UsersRepository = resource::Repository<UsersResource>;
using UsersService = resource::Service<UsersResource>;
using UsersController = resource::Controller<UsersResource>;
using UsersRouter = resource::Router<UsersResource, Controller>;
using UsersModule = resource::Module<UsersResource, Controller, &Controller::Users>;

inline constexpr auto UsersResponseMapper = &resource::ResponseMapper<UsersResource>;
inline constexpr auto NewUsersRepository = &resource::NewRepository<UsersResource>;
inline constexpr auto NewUsersService = &resource::NewService<UsersResource>;
inline constexpr auto NewUsersController = &resource::NewController<UsersResource>;
inline constexpr auto NewController = &UsersModule::Wrap;
inline constexpr auto NewUsersRouter = &resource::NewRouter<UsersResource, Controller>;
inline constexpr auto NewUsersModule = &UsersModule::New;
inline constexpr auto RegisterUsersRoutes = &UsersModule::RegisterRoutes;

// This resource as the registry lists it.
using UsersEntry = resource::Entry<UsersModule, NewUsersModule, RegisterUsersRoutes>;

}  // namespace app::module::users
