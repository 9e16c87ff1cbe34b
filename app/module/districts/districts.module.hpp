// Districts; city_id names the city.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::districts {

// Describes districts to the generic resource templates and names the resulting types and
// functions for the rest of the program. DistrictsResource is passed as a type and never
// instantiated here; DistrictsModule joins it to the Controller holder, and DistrictsEntry carries
// that module on with its two functions.
struct DistrictsResource {
    using Row = database::entity::Districts;
    static constexpr std::string_view Name = "Districts";
    static constexpr std::string_view BasePath = "/districts";
    // The other end of the "districts" relation of cities, which names the same city_id column; a
    // renamed column has to be changed in both places, since these are plain strings.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("city", "cities", "city_id"),
    };
};

struct Controller {
    // A plain pointer: the holder has no destructor of its own, so destroying it does not destroy
    // the controller.
    resource::Controller<DistrictsResource>* Districts = nullptr;
};

using DistrictsCreateRequest = resource::CreateRequest<DistrictsResource>;
using DistrictsUpdateRequest = resource::UpdateRequest<DistrictsResource>;
using DistrictsQueryRequest = resource::QueryRequest<DistrictsResource>;
using DistrictsResponse = resource::Response<DistrictsResource>;
using DistrictsRepository = resource::Repository<DistrictsResource>;
using DistrictsService = resource::Service<DistrictsResource>;
using DistrictsController = resource::Controller<DistrictsResource>;
using DistrictsRouter = resource::Router<DistrictsResource, Controller>;
using DistrictsModule = resource::Module<DistrictsResource, Controller, &Controller::Districts>;

inline constexpr auto DistrictsResponseMapper = &resource::ResponseMapper<DistrictsResource>;
inline constexpr auto NewDistrictsRepository = &resource::NewRepository<DistrictsResource>;
inline constexpr auto NewDistrictsService = &resource::NewService<DistrictsResource>;
inline constexpr auto NewDistrictsController = &resource::NewController<DistrictsResource>;
// Unlike NewDistrictsController, which points at the function for the generic controller, this one
// points at the module's Wrap and concerns the holder declared above.
inline constexpr auto NewController = &DistrictsModule::Wrap;
inline constexpr auto NewDistrictsRouter = &resource::NewRouter<DistrictsResource, Controller>;
inline constexpr auto NewDistrictsModule = &DistrictsModule::New;
inline constexpr auto RegisterDistrictsRoutes = &DistrictsModule::RegisterRoutes;

// This resource as the registry lists it.
using DistrictsEntry = resource::Entry<DistrictsModule, NewDistrictsModule, RegisterDistrictsRoutes>;

}  // namespace app::module::districts
