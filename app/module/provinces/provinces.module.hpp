// Provinces.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::provinces {

struct ProvincesResource {
    using Row = database::entity::Provinces;
    static constexpr std::string_view Name = "Provinces";
    static constexpr std::string_view BasePath = "/provinces";
    static constexpr resource::RelationOf Relations[] = {
        resource::ToMany("cities", "cities", "prov_id"),
    };
};

struct Controller {
    // Null by default and without an owner's duties: destroying the struct leaves the controller
    // alone.
    resource::Controller<ProvincesResource>* Provinces = nullptr;
};

using ProvincesCreateRequest = resource::CreateRequest<ProvincesResource>;
using ProvincesUpdateRequest = resource::UpdateRequest<ProvincesResource>;
using ProvincesQueryRequest = resource::QueryRequest<ProvincesResource>;
using ProvincesResponse = resource::Response<ProvincesResource>;
using ProvincesRepository = resource::Repository<ProvincesResource>;
using ProvincesService = resource::Service<ProvincesResource>;
using ProvincesController = resource::Controller<ProvincesResource>;
using ProvincesRouter = resource::Router<ProvincesResource, Controller>;
using ProvincesModule = resource::Module<ProvincesResource, Controller, &Controller::Provinces>;

inline constexpr auto ProvincesResponseMapper = &resource::ResponseMapper<ProvincesResource>;
inline constexpr auto NewProvincesRepository = &resource::NewRepository<ProvincesResource>;
inline constexpr auto NewProvincesService = &resource::NewService<ProvincesResource>;
inline constexpr auto NewProvincesController = &resource::NewController<ProvincesResource>;
inline constexpr auto NewController = &ProvincesModule::Wrap;
inline constexpr auto NewProvincesRouter = &resource::NewRouter<ProvincesResource, Controller>;
inline constexpr auto NewProvincesModule = &ProvincesModule::New;
inline constexpr auto RegisterProvincesRoutes = &ProvincesModule::RegisterRoutes;

// This resource as the registry lists it.
using ProvincesEntry = resource::Entry<ProvincesModule, NewProvincesModule, RegisterProvincesRoutes>;

}  // namespace app::module::provinces
