// Which menus a role may use, with which rights.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::user_role_accesses {

// Each row links one role to one menu, so this table serves in two ways: as a resource with its
// own routes, and as the link table behind the "menus" relation of UserRolesResource. A row with
// user_role_id 3 and menu_id 8 puts menu 8 among the menus of role 3.
struct UserRoleAccessesResource {
    using Row = database::entity::UserRoleAccesses;
    static constexpr std::string_view Name = "UserRoleAccesses";
    static constexpr std::string_view BasePath = "/user-role-accesses";
    // UserRolesResource names the same two columns as strings, user_role_id in "accesses" and both
    // in "menus", so renaming a column here means changing them there as well.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("user_role", "user_roles", "user_role_id"),
        resource::ToOne("menu", "master_menus", "menu_id"),
    };
};

// Holds a pointer only, null until set; the Module alias names this member in its template
// arguments.
struct Controller {
    resource::Controller<UserRoleAccessesResource>* UserRoleAccesses = nullptr;
};

using UserRoleAccessesCreateRequest = resource::CreateRequest<UserRoleAccessesResource>;
using UserRoleAccessesUpdateRequest = resource::UpdateRequest<UserRoleAccessesResource>;
using UserRoleAccessesQueryRequest = resource::QueryRequest<UserRoleAccessesResource>;
using UserRoleAccessesResponse = resource::Response<UserRoleAccessesResource>;
using UserRoleAccessesRepository = resource::Repository<UserRoleAccessesResource>;
using UserRoleAccessesService = resource::Service<UserRoleAccessesResource>;
using UserRoleAccessesController = resource::Controller<UserRoleAccessesResource>;
using UserRoleAccessesRouter = resource::Router<UserRoleAccessesResource, Controller>;
using UserRoleAccessesModule = resource::Module<UserRoleAccessesResource, Controller, &Controller::UserRoleAccesses>;

inline constexpr auto UserRoleAccessesResponseMapper = &resource::ResponseMapper<UserRoleAccessesResource>;
inline constexpr auto NewUserRoleAccessesRepository = &resource::NewRepository<UserRoleAccessesResource>;
inline constexpr auto NewUserRoleAccessesService = &resource::NewService<UserRoleAccessesResource>;
inline constexpr auto NewUserRoleAccessesController = &resource::NewController<UserRoleAccessesResource>;
// The same name stands in every one of these module namespaces, so code using several modules must
// qualify it.
inline constexpr auto NewController = &UserRoleAccessesModule::Wrap;
inline constexpr auto NewUserRoleAccessesRouter = &resource::NewRouter<UserRoleAccessesResource, Controller>;
inline constexpr auto NewUserRoleAccessesModule = &UserRoleAccessesModule::New;
// Passed with NewUserRoleAccessesModule to Entry as a template argument, which is why it is a
// constexpr pointer and not a plain variable.
inline constexpr auto RegisterUserRoleAccessesRoutes = &UserRoleAccessesModule::RegisterRoutes;

// This resource as the registry lists it.
using UserRoleAccessesEntry = resource::Entry<UserRoleAccessesModule, NewUserRoleAccessesModule, RegisterUserRoleAccessesRoutes>;

}  // namespace app::module::user_role_accesses
