// The one list of the service's resources.
//
// Adding a resource: its row record (app/database/entity/entities.hpp), its
// description (a record type with `Row`, `Name` and `BasePath`, on the
// pattern of app/module/cities), and one line in RoutedResources:
// `resource::Plain<TagsResource>`. Its routes, its table's migration, its
// OpenAPI paths and the route table then follow from that line. A resource
// whose layers go by names of their own (the seventeen) lists its module's
// entry instead, and the top-level router has a field for its router.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/article_categories/article_categories.module.hpp"
#include "app/module/article_category_details/article_category_details.module.hpp"
#include "app/module/article_files/article_files.module.hpp"
#include "app/module/articles/articles.module.hpp"
#include "app/module/cities/cities.module.hpp"
#include "app/module/districts/districts.module.hpp"
#include "app/module/magazine_files/magazine_files.module.hpp"
#include "app/module/magazines/magazines.module.hpp"
#include "app/module/master_menus/master_menus.module.hpp"
#include "app/module/master_modules/master_modules.module.hpp"
#include "app/module/ppid_data_categories/ppid_data_categories.module.hpp"
#include "app/module/ppid_data_files/ppid_data_files.module.hpp"
#include "app/module/provinces/provinces.module.hpp"
#include "app/module/resource/resource.hpp"
#include "app/module/user_levels/user_levels.module.hpp"
#include "app/module/user_role_accesses/user_role_accesses.module.hpp"
#include "app/module/user_roles/user_roles.module.hpp"
#include "app/module/users/users.module.hpp"

namespace app::module {

using resource::List;

// The routed resources, in the order their routes are installed.
using RoutedResources = List<article_categories::ArticleCategoriesEntry,
                             article_category_details::ArticleCategoryDetailsEntry,
                             article_files::ArticleFilesEntry,
                             articles::ArticlesEntry,
                             cities::CitiesEntry,
                             districts::DistrictsEntry,
                             magazines::MagazinesEntry,
                             magazine_files::MagazineFilesEntry,
                             master_menus::MasterMenusEntry,
                             master_modules::MasterModulesEntry,
                             ppid_data_categories::PpidDataCategoriesEntry,
                             ppid_data_files::PpidDataFilesEntry,
                             provinces::ProvincesEntry,
                             user_levels::UserLevelsEntry,
                             user_role_accesses::UserRoleAccessesEntry,
                             user_roles::UserRolesEntry,
                             users::UsersEntry>;

// The tables the migration creates, in its order; the rows of routed
// resources not named here follow, in route order.
namespace entity = database::entity;
using MigratedRows = List<entity::Articles, entity::ArticleCategories, entity::ArticleCategoryDetails,
                          entity::ArticleFiles, entity::Cities, entity::Districts, entity::Magazines,
                          entity::MagazineFiles, entity::MasterMenus, entity::MasterModules, entity::MasterStatuses,
                          entity::PpidDatas, entity::PpidDataFiles, entity::PpidDataCategories, entity::Provinces,
                          entity::UserLevels, entity::UserRoles, entity::UserRoleAccesses, entity::Users>;

// Every routed resource's module, built once.
using Modules = resource::Modules<RoutedResources>;

// Calls f.template operator()<Row>() for every migrated row, in order.
template <class F>
void ForEachMigratedRow(F&& f) {
    resource::ForEach(MigratedRows{}, f);
    resource::ForEach(RoutedResources{}, [&]<class E>() {
        if constexpr (!resource::Contains<typename E::Row>(MigratedRows{})) f.template operator()<typename E::Row>();
    });
}

}  // namespace app::module
