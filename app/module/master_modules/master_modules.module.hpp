// Named areas of the front ends, each with a path.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::master_modules {

// Binds the generic resource templates to the modules of the front ends. MasterModulesResource
// gives the constants, Controller holds the pointer to the generic controller, and
// MasterModulesModule joins the two; MasterModulesEntry then carries that type with its
// constructor and route functions.
struct MasterModulesResource {
    using Row = database::entity::MasterModules;
    static constexpr std::string_view Name = "MasterModules";
    static constexpr std::string_view BasePath = "/master-modules";
    // The module's row holds no key for this: the link is module_id in master_menus, so module 3
    // has the menus whose module_id is 3. The "module" relation of master_menus names the same
    // column and has to change with it.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToMany("menus", "master_menus", "module_id"),
    };
};

struct Controller {
    // Null by default, so a holder made without a controller must not be used to reach one.
    resource::Controller<MasterModulesResource>* MasterModules = nullptr;
};

using MasterModulesCreateRequest = resource::CreateRequest<MasterModulesResource>;
using MasterModulesUpdateRequest = resource::UpdateRequest<MasterModulesResource>;
using MasterModulesQueryRequest = resource::QueryRequest<MasterModulesResource>;
using MasterModulesResponse = resource::Response<MasterModulesResource>;
using MasterModulesRepository = resource::Repository<MasterModulesResource>;
using MasterModulesService = resource::Service<MasterModulesResource>;
using MasterModulesController = resource::Controller<MasterModulesResource>;
using MasterModulesRouter = resource::Router<MasterModulesResource, Controller>;
using MasterModulesModule = resource::Module<MasterModulesResource, Controller, &Controller::MasterModules>;

// With auto, the name has to settle on one function: a second overload of ResponseMapper that also
// accepts this template argument would make the line ambiguous.
inline constexpr auto MasterModulesResponseMapper = &resource::ResponseMapper<MasterModulesResource>;
inline constexpr auto NewMasterModulesRepository = &resource::NewRepository<MasterModulesResource>;
inline constexpr auto NewMasterModulesService = &resource::NewService<MasterModulesResource>;
inline constexpr auto NewMasterModulesController = &resource::NewController<MasterModulesResource>;
inline constexpr auto NewController = &MasterModulesModule::Wrap;
inline constexpr auto NewMasterModulesRouter = &resource::NewRouter<MasterModulesResource, Controller>;
inline constexpr auto NewMasterModulesModule = &MasterModulesModule::New;
inline constexpr auto RegisterMasterModulesRoutes = &MasterModulesModule::RegisterRoutes;

// This resource as the registry lists it.
using MasterModulesEntry = resource::Entry<MasterModulesModule, NewMasterModulesModule, RegisterMasterModulesRoutes>;

}  // namespace app::module::master_modules
