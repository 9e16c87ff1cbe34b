// Records of the files of a magazine.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::magazine_files {

// Sets up the records of magazine files as a resource of the shared templates.
// MagazineFilesResource supplies the row type, path and relation, and the aliases and function
// constants fix the templates to it. MagazineFilesModule also takes the Controller holder and a
// pointer to its member, and MagazineFilesEntry passes the finished module on with its functions.
struct MagazineFilesResource {
    using Row = database::entity::MagazineFiles;
    static constexpr std::string_view Name = "MagazineFiles";
    // Written with a hyphen, while relations elsewhere name the table "magazine_files" with an
    // underscore; the two spellings are not interchangeable.
    static constexpr std::string_view BasePath = "/magazine-files";
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("magazine", "magazines", "magazine_id"),
    };
};

// Shares its short name with resource::Controller, so the qualifier matters: unqualified,
// Controller in this namespace means this holder and not the template.
struct Controller {
    resource::Controller<MagazineFilesResource>* MagazineFiles = nullptr;
};

using MagazineFilesCreateRequest = resource::CreateRequest<MagazineFilesResource>;
using MagazineFilesUpdateRequest = resource::UpdateRequest<MagazineFilesResource>;
using MagazineFilesQueryRequest = resource::QueryRequest<MagazineFilesResource>;
using MagazineFilesResponse = resource::Response<MagazineFilesResource>;
using MagazineFilesRepository = resource::Repository<MagazineFilesResource>;
using MagazineFilesService = resource::Service<MagazineFilesResource>;
using MagazineFilesController = resource::Controller<MagazineFilesResource>;
using MagazineFilesRouter = resource::Router<MagazineFilesResource, Controller>;
using MagazineFilesModule = resource::Module<MagazineFilesResource, Controller, &Controller::MagazineFiles>;

inline constexpr auto MagazineFilesResponseMapper = &resource::ResponseMapper<MagazineFilesResource>;
inline constexpr auto NewMagazineFilesRepository = &resource::NewRepository<MagazineFilesResource>;
inline constexpr auto NewMagazineFilesService = &resource::NewService<MagazineFilesResource>;
inline constexpr auto NewMagazineFilesController = &resource::NewController<MagazineFilesResource>;
inline constexpr auto NewController = &MagazineFilesModule::Wrap;
inline constexpr auto NewMagazineFilesRouter = &resource::NewRouter<MagazineFilesResource, Controller>;
inline constexpr auto NewMagazineFilesModule = &MagazineFilesModule::New;
// Has to stay a constant expression, because the entry below takes it as a template argument; a
// pointer set at run time would not compile there.
inline constexpr auto RegisterMagazineFilesRoutes = &MagazineFilesModule::RegisterRoutes;

// This resource as the registry lists it.
using MagazineFilesEntry = resource::Entry<MagazineFilesModule, NewMagazineFilesModule, RegisterMagazineFilesRoutes>;

}  // namespace app::module::magazine_files
