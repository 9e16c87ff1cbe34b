// Menu entries of the front ends.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::master_menus {

// Binds the generic resource templates to menu entries, which form a tree within one table and are
// linked to modules and user roles. MasterMenusResource states these links as constants, the
// aliases and function constants fix the shared code to it, and MasterMenusEntry bundles the
// module with its functions.
struct MasterMenusResource {
    using Row = database::entity::MasterMenus;
    static constexpr std::string_view Name = "MasterMenus";
    static constexpr std::string_view BasePath = "/master-menus";
    // "parent" and "children" read the same column of the same table from opposite ends: if menu 5
    // has parent_menu_id 2, its parent is menu 2, and menu 2 has it among its children. "accesses"
    // and "roles" share user_role_accesses as well: the first gives the link rows themselves, the
    // second the roles beyond them, so a row with menu_id 5 and user_role_id 3 gives menu 5 that
    // row and role 3.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("module", "master_modules", "module_id"),
        resource::ToOne("parent", "master_menus", "parent_menu_id"),
        resource::ToMany("children", "master_menus", "parent_menu_id"),
        resource::ToMany("accesses", "user_role_accesses", "menu_id"),
        resource::Through("roles", "user_roles", "user_role_accesses", "menu_id", "user_role_id"),
    };
};

struct Controller {
    resource::Controller<MasterMenusResource>* MasterMenus = nullptr;
};

using MasterMenusCreateRequest = resource::CreateRequest<MasterMenusResource>;
using MasterMenusUpdateRequest = resource::UpdateRequest<MasterMenusResource>;
using MasterMenusQueryRequest = resource::QueryRequest<MasterMenusResource>;
using MasterMenusResponse = resource::Response<MasterMenusResource>;
using MasterMenusRepository = resource::Repository<MasterMenusResource>;
using MasterMenusService = resource::Service<MasterMenusResource>;
using MasterMenusController = resource::Controller<MasterMenusResource>;
using MasterMenusRouter = resource::Router<MasterMenusResource, Controller>;
using MasterMenusModule = resource::Module<MasterMenusResource, Controller, &Controller::MasterMenus>;

inline constexpr auto MasterMenusResponseMapper = &resource::ResponseMapper<MasterMenusResource>;
inline constexpr auto NewMasterMenusRepository = &resource::NewRepository<MasterMenusResource>;
inline constexpr auto NewMasterMenusService = &resource::NewService<MasterMenusResource>;
inline constexpr auto NewMasterMenusController = &resource::NewController<MasterMenusResource>;
inline constexpr auto NewController = &MasterMenusModule::Wrap;
inline constexpr auto NewMasterMenusRouter = &resource::NewRouter<MasterMenusResource, Controller>;
inline constexpr auto NewMasterMenusModule = &MasterMenusModule::New;
inline constexpr auto RegisterMasterMenusRoutes = &MasterMenusModule::RegisterRoutes;

// This resource as the registry lists it.
using MasterMenusEntry = resource::Entry<MasterMenusModule, NewMasterMenusModule, RegisterMasterMenusRoutes>;

}  // namespace app::module::master_menus
