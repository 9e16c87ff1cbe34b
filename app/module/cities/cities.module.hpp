// Cities; prov_id names the province.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::cities {

// Binds the generic resource templates to cities: CitiesResource gives the constants, the aliases
// instantiate the shared types with it, and CitiesEntry packs the module with its constructor and
// route functions. No behaviour is written here, so a change in how cities are handled is made in
// the constants or in the shared templates.
struct CitiesResource {
    using Row = database::entity::Cities;
    static constexpr std::string_view Name = "Cities";
    static constexpr std::string_view BasePath = "/cities";
    // An optional setting: the districts and magazines resources declare no Documented, so the
    // shared templates have to accept a resource without it.
    static constexpr resource::DocumentedBodies Documented = resource::DocumentedBodies::Each;
    // The key column lies on different sides: prov_id is a column of the city itself, while
    // city_id is a column of districts. City 4 therefore has the districts whose city_id is 4.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("province", "provinces", "prov_id"),
        resource::ToMany("districts", "districts", "city_id"),
    };
};

struct Controller {
    // Null until a controller is put in; CitiesModule names this member by pointer, so renaming it
    // means changing that alias too.
    resource::Controller<CitiesResource>* Cities = nullptr;
};

using CitiesCreateRequest = resource::CreateRequest<CitiesResource>;
using CitiesUpdateRequest = resource::UpdateRequest<CitiesResource>;
using CitiesQueryRequest = resource::QueryRequest<CitiesResource>;
using CitiesResponse = resource::Response<CitiesResource>;
using CitiesRepository = resource::Repository<CitiesResource>;
using CitiesService = resource::Service<CitiesResource>;
using CitiesController = resource::Controller<CitiesResource>;
using CitiesRouter = resource::Router<CitiesResource, Controller>;
using CitiesModule = resource::Module<CitiesResource, Controller, &Controller::Cities>;

inline constexpr auto CitiesResponseMapper = &resource::ResponseMapper<CitiesResource>;
inline constexpr auto NewCitiesRepository = &resource::NewRepository<CitiesResource>;
inline constexpr auto NewCitiesService = &resource::NewService<CitiesResource>;
inline constexpr auto NewCitiesController = &resource::NewController<CitiesResource>;
inline constexpr auto NewController = &CitiesModule::Wrap;
inline constexpr auto NewCitiesRouter = &resource::NewRouter<CitiesResource, Controller>;
inline constexpr auto NewCitiesModule = &CitiesModule::New;
inline constexpr auto RegisterCitiesRoutes = &CitiesModule::RegisterRoutes;

// This resource as the registry lists it.
using CitiesEntry = resource::Entry<CitiesModule, NewCitiesModule, RegisterCitiesRoutes>;

}  // namespace app::module::cities
