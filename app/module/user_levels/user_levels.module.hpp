// Levels of users.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::user_levels {

// Levels form a tree within one table through parent_level_id. A level 5 whose parent_level_id is
// 2 embeds level 2 as "parent" and is listed among the "children" of level 2.
struct UserLevelsResource {
    using Row = database::entity::UserLevels;
    static constexpr std::string_view Name = "UserLevels";
    static constexpr std::string_view BasePath = "/user-levels";
    // The second argument must be the table name of a routed resource, since ResolveTables leaves
    // out a relation whose target it cannot find. Naming the own table works because all tables
    // are collected before relations are resolved. For ToMany the column belongs to the other
    // table: user_levels_id is the column UsersResource uses for its "user_level".
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("parent", "user_levels", "parent_level_id"),
        resource::ToMany("children", "user_levels", "parent_level_id"),
        resource::ToOne("province", "provinces", "province_id"),
        resource::ToMany("users", "users", "user_levels_id"),
    };
};

// The pointer is null until a controller is set. The Module alias below is bound to this member by
// its address, so renaming the member means changing the alias.
struct Controller {
    resource::Controller<UserLevelsResource>* UserLevels = nullptr;
};

using UserLevelsCreateRequest = resource::CreateRequest<UserLevelsResource>;
using UserLevelsUpdateRequest = resource::UpdateRequest<UserLevelsResource>;
using UserLevelsQueryRequest = resource::QueryRequest<UserLevelsResource>;
using UserLevelsResponse = resource::Response<UserLevelsResource>;
using UserLevelsRepository = resource::Repository<UserLevelsResource>;
using UserLevelsService = resource::Service<UserLevelsResource>;
using UserLevelsController = resource::Controller<UserLevelsResource>;
using UserLevelsRouter = resource::Router<UserLevelsResource, Controller>;
using UserLevelsModule = resource::Module<UserLevelsResource, Controller, &Controller::UserLevels>;

inline constexpr auto UserLevelsResponseMapper = &resource::ResponseMapper<UserLevelsResource>;
inline constexpr auto NewUserLevelsRepository = &resource::NewRepository<UserLevelsResource>;
inline constexpr auto NewUserLevelsService = &resource::NewService<UserLevelsResource>;
inline constexpr auto NewUserLevelsController = &resource::NewController<UserLevelsResource>;
inline constexpr auto NewController = &UserLevelsModule::Wrap;
inline constexpr auto NewUserLevelsRouter = &resource::NewRouter<UserLevelsResource, Controller>;
// Entry takes this pointer and RegisterUserLevelsRoutes as template arguments, so both must stay
// compile-time constants.
inline constexpr auto NewUserLevelsModule = &UserLevelsModule::New;
inline constexpr auto RegisterUserLevelsRoutes = &UserLevelsModule::RegisterRoutes;

// This resource as the registry lists it.
using UserLevelsEntry = resource::Entry<UserLevelsModule, NewUserLevelsModule, RegisterUserLevelsRoutes>;

}  // namespace app::module::user_levels
