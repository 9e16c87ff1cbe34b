// Roles of users.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::user_roles {

// A role is reached from both sides: it names the user who created it through created_by_id, and
// users name their role through user_role_id. The two relations to the users table are therefore
// told apart by name and column, not by target.
struct UserRolesResource {
    using Row = database::entity::UserRoles;
    static constexpr std::string_view Name = "UserRoles";
    static constexpr std::string_view BasePath = "/user-roles";
    // The first argument is the JSON key an embed is written under, so changing it changes the
    // answers. "accesses" gives the link rows themselves, while "menus" goes through those same
    // rows to the master_menus rows they name.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("created_by", "users", "created_by_id"),
        resource::ToMany("accesses", "user_role_accesses", "user_role_id"),
        resource::Through("menus", "master_menus", "user_role_accesses", "user_role_id", "menu_id"),
        resource::ToMany("users", "users", "user_role_id"),
    };
};

// Starts null; the Module alias refers to this member by its address, so the two must agree.
struct Controller {
    resource::Controller<UserRolesResource>* UserRoles = nullptr;
};

using UserRolesCreateRequest = resource::CreateRequest<UserRolesResource>;
using UserRolesUpdateRequest = resource::UpdateRequest<UserRolesResource>;
using UserRolesQueryRequest = resource::QueryRequest<UserRolesResource>;
using UserRolesResponse = resource::Response<UserRolesResource>;
using UserRolesRepository = resource::Repository<UserRolesResource>;
using UserRolesService = resource::Service<UserRolesResource>;
using UserRolesController = resource::Controller<UserRolesResource>;
using UserRolesRouter = resource::Router<UserRolesResource, Controller>;
using UserRolesModule = resource::Module<UserRolesResource, Controller, &Controller::UserRoles>;

inline constexpr auto UserRolesResponseMapper = &resource::ResponseMapper<UserRolesResource>;
inline constexpr auto NewUserRolesRepository = &resource::NewRepository<UserRolesResource>;
inline constexpr auto NewUserRolesService = &resource::NewService<UserRolesResource>;
inline constexpr auto NewUserRolesController = &resource::NewController<UserRolesResource>;
inline constexpr auto NewController = &UserRolesModule::Wrap;
inline constexpr auto NewUserRolesRouter = &resource::NewRouter<UserRolesResource, Controller>;
// Used with RegisterUserRolesRoutes as a template argument of Entry below, which needs both known
// at compile time.
inline constexpr auto NewUserRolesModule = &UserRolesModule::New;
inline constexpr auto RegisterUserRolesRoutes = &UserRolesModule::RegisterRoutes;

// This resource as the registry lists it.
using UserRolesEntry = resource::Entry<UserRolesModule, NewUserRolesModule, RegisterUserRolesRoutes>;

}  // namespace app::module::user_roles
