// Categories of public information.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::ppid_data_categories {

// Supplies the resource templates with a row type, a name and a path. The members are static
// constexpr, so they are fixed when the program is compiled and need no definition in a .cpp file.
struct PpidDataCategoriesResource {
    using Row = database::entity::PpidDataCategories;
    static constexpr std::string_view Name = "PpidDataCategories";
    // Hyphens here, underscores in the namespace: the two spellings are maintained separately.
    static constexpr std::string_view BasePath = "/ppid-data-categories";
};

struct Controller {
    // Qualified with resource:: because the unqualified name would find the enclosing struct. The
    // default of null means that a freshly made Controller has no controller to call until one is
    // assigned.
    resource::Controller<PpidDataCategoriesResource>* PpidDataCategories = nullptr;
};

using PpidDataCategoriesCreateRequest = resource::CreateRequest<PpidDataCategoriesResource>;
using PpidDataCategoriesUpdateRequest = resource::UpdateRequest<PpidDataCategoriesResource>;
using PpidDataCategoriesQueryRequest = resource::QueryRequest<PpidDataCategoriesResource>;
using PpidDataCategoriesResponse = resource::Response<PpidDataCategoriesResource>;
using PpidDataCategoriesRepository = resource::Repository<PpidDataCategoriesResource>;
using PpidDataCategoriesService = resource::Service<PpidDataCategoriesResource>;
using PpidDataCategoriesController = resource::Controller<PpidDataCategoriesResource>;
using PpidDataCategoriesRouter = resource::Router<PpidDataCategoriesResource, Controller>;
using PpidDataCategoriesModule = resource::Module<PpidDataCategoriesResource, Controller, &Controller::PpidDataCategories>;

inline constexpr auto PpidDataCategoriesResponseMapper = &resource::ResponseMapper<PpidDataCategoriesResource>;
inline constexpr auto NewPpidDataCategoriesRepository = &resource::NewRepository<PpidDataCategoriesResource>;
inline constexpr auto NewPpidDataCategoriesService = &resource::NewService<PpidDataCategoriesResource>;
inline constexpr auto NewPpidDataCategoriesController = &resource::NewController<PpidDataCategoriesResource>;
inline constexpr auto NewController = &PpidDataCategoriesModule::Wrap;
inline constexpr auto NewPpidDataCategoriesRouter = &resource::NewRouter<PpidDataCategoriesResource, Controller>;
inline constexpr auto NewPpidDataCategoriesModule = &PpidDataCategoriesModule::New;
inline constexpr auto RegisterPpidDataCategoriesRoutes = &PpidDataCategoriesModule::RegisterRoutes;

// This resource as the registry lists it.
using PpidDataCategoriesEntry = resource::Entry<PpidDataCategoriesModule, NewPpidDataCategoriesModule, RegisterPpidDataCategoriesRoutes>;

}  // namespace app::module::ppid_data_categories
