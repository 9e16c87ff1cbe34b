// Magazine issues.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::magazines {

// Binds the generic resource templates to magazines. MagazinesResource gives the row type, path,
// relations and searchable columns; the aliases and function constants fix the shared code to it,
// and MagazinesEntry bundles the module with its constructor and route functions.
struct MagazinesResource {
    using Row = database::entity::Magazines;
    static constexpr std::string_view Name = "Magazines";
    static constexpr std::string_view BasePath = "/magazines";
    // "files" is the reverse of the "magazine" relation of magazine_files: both rest on
    // magazine_id, so magazine 12 has the file records whose magazine_id is 12. created_by_id, by
    // contrast, is a column of the magazine's own row.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("created_by", "users", "created_by_id"),
        resource::ToMany("files", "magazine_files", "magazine_id"),
    };
    // Column names as plain strings: renaming a column does not rename them here. Resources such
    // as districts leave this list out, so it is optional.
    static constexpr std::string_view Searchable[] = {"title", "description"};
};

struct Controller {
    resource::Controller<MagazinesResource>* Magazines = nullptr;
};

using MagazinesCreateRequest = resource::CreateRequest<MagazinesResource>;
using MagazinesUpdateRequest = resource::UpdateRequest<MagazinesResource>;
using MagazinesQueryRequest = resource::QueryRequest<MagazinesResource>;
using MagazinesResponse = resource::Response<MagazinesResource>;
using MagazinesRepository = resource::Repository<MagazinesResource>;
using MagazinesService = resource::Service<MagazinesResource>;
using MagazinesController = resource::Controller<MagazinesResource>;
using MagazinesRouter = resource::Router<MagazinesResource, Controller>;
using MagazinesModule = resource::Module<MagazinesResource, Controller, &Controller::Magazines>;

inline constexpr auto MagazinesResponseMapper = &resource::ResponseMapper<MagazinesResource>;
inline constexpr auto NewMagazinesRepository = &resource::NewRepository<MagazinesResource>;
inline constexpr auto NewMagazinesService = &resource::NewService<MagazinesResource>;
inline constexpr auto NewMagazinesController = &resource::NewController<MagazinesResource>;
inline constexpr auto NewController = &MagazinesModule::Wrap;
// Takes the holder type as a second argument, unlike the repository, service and controller
// functions, which need the resource alone.
inline constexpr auto NewMagazinesRouter = &resource::NewRouter<MagazinesResource, Controller>;
inline constexpr auto NewMagazinesModule = &MagazinesModule::New;
inline constexpr auto RegisterMagazinesRoutes = &MagazinesModule::RegisterRoutes;

// This resource as the registry lists it.
using MagazinesEntry = resource::Entry<MagazinesModule, NewMagazinesModule, RegisterMagazinesRoutes>;

}  // namespace app::module::magazines
