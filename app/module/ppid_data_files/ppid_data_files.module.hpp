// Records of public-information files.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::ppid_data_files {

struct PpidDataFilesResource {
    using Row = database::entity::PpidDataFiles;
    static constexpr std::string_view Name = "PpidDataFiles";
    static constexpr std::string_view BasePath = "/ppid-data-files";
    static constexpr std::string_view Indexes[] = {"ppid_data_id"};
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("created_by", "users", "created_by_id"),
    };
    static constexpr std::string_view Searchable[] = {"title", "description"};
};

struct Controller {
    // A borrowed pointer, null until assigned. Passing the address of this member to
    // PpidDataFilesModule and to RegisterRoutes is what makes both use the same slot.
    resource::Controller<PpidDataFilesResource>* PpidDataFiles = nullptr;
};

using PpidDataFilesCreateRequest = resource::CreateRequest<PpidDataFilesResource>;
using PpidDataFilesUpdateRequest = resource::UpdateRequest<PpidDataFilesResource>;
using PpidDataFilesQueryRequest = resource::QueryRequest<PpidDataFilesResource>;
using PpidDataFilesResponse = resource::Response<PpidDataFilesResource>;
using PpidDataFilesRepository = resource::Repository<PpidDataFilesResource>;
using PpidDataFilesService = resource::Service<PpidDataFilesResource>;
using PpidDataFilesController = resource::Controller<PpidDataFilesResource>;
using PpidDataFilesRouter = resource::Router<PpidDataFilesResource, Controller>;
using PpidDataFilesModule = resource::Module<PpidDataFilesResource, Controller, &Controller::PpidDataFiles>;

inline constexpr auto PpidDataFilesResponseMapper = &resource::ResponseMapper<PpidDataFilesResource>;
inline constexpr auto NewPpidDataFilesRepository = &resource::NewRepository<PpidDataFilesResource>;
inline constexpr auto NewPpidDataFilesService = &resource::NewService<PpidDataFilesResource>;
inline constexpr auto NewPpidDataFilesController = &resource::NewController<PpidDataFilesResource>;
inline constexpr auto NewController = &PpidDataFilesModule::Wrap;
inline constexpr auto NewPpidDataFilesRouter = &resource::NewRouter<PpidDataFilesResource, Controller>;
inline constexpr auto NewPpidDataFilesModule = &PpidDataFilesModule::New;
inline constexpr auto RegisterPpidDataFilesRoutes = &PpidDataFilesModule::RegisterRoutes;

// This resource as the registry lists it.
using PpidDataFilesEntry = resource::Entry<PpidDataFilesModule, NewPpidDataFilesModule, RegisterPpidDataFilesRoutes>;

}  // namespace app::module::ppid_data_files
