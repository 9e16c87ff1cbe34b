// The top-level routes: the liveness route, the documentation and the
// seventeen resources, in this order.
#pragma once

#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "app/module/article_categories/article_categories.module.hpp"
#include "app/module/article_category_details/article_category_details.module.hpp"
#include "app/module/article_files/article_files.module.hpp"
#include "app/module/articles/articles.module.hpp"
#include "app/module/cities/cities.module.hpp"
#include "app/module/districts/districts.module.hpp"
#include "app/module/magazines/magazines.module.hpp"
#include "app/module/magazine_files/magazine_files.module.hpp"
#include "app/module/master_menus/master_menus.module.hpp"
#include "app/module/master_modules/master_modules.module.hpp"
#include "app/module/ppid_data_categories/ppid_data_categories.module.hpp"
#include "app/module/ppid_data_files/ppid_data_files.module.hpp"
#include "app/module/provinces/provinces.module.hpp"
#include "app/module/user_levels/user_levels.module.hpp"
#include "app/module/user_role_accesses/user_role_accesses.module.hpp"
#include "app/module/user_roles/user_roles.module.hpp"
#include "app/module/users/users.module.hpp"
#include "platform/http/app.hpp"

#include <memory>

namespace app::router {

namespace module = app::module;
using namespace app::module;

struct Router {
    platform::http::App& App;
    const config::Config& Cfg;
    article_categories::ArticleCategoriesRouter& ArticleCategoriesRouter;
    article_category_details::ArticleCategoryDetailsRouter& ArticleCategoryDetailsRouter;
    article_files::ArticleFilesRouter& ArticleFilesRouter;
    articles::ArticlesRouter& ArticlesRouter;
    cities::CitiesRouter& CitiesRouter;
    districts::DistrictsRouter& DistrictsRouter;
    magazines::MagazinesRouter& MagazinesRouter;
    magazine_files::MagazineFilesRouter& MagazineFilesRouter;
    master_menus::MasterMenusRouter& MasterMenusRouter;
    master_modules::MasterModulesRouter& MasterModulesRouter;
    ppid_data_categories::PpidDataCategoriesRouter& PpidDataCategoriesRouter;
    ppid_data_files::PpidDataFilesRouter& PpidDataFilesRouter;
    provinces::ProvincesRouter& ProvincesRouter;
    user_levels::UserLevelsRouter& UserLevelsRouter;
    user_role_accesses::UserRoleAccessesRouter& UserRoleAccessesRouter;
    user_roles::UserRolesRouter& UserRolesRouter;
    users::UsersRouter& UsersRouter;

    void Register();
};

// Every resource module of the service, built once.
struct Modules {
    std::unique_ptr<article_categories::ArticleCategoriesModule> ArticleCategories;
    std::unique_ptr<article_category_details::ArticleCategoryDetailsModule> ArticleCategoryDetails;
    std::unique_ptr<article_files::ArticleFilesModule> ArticleFiles;
    std::unique_ptr<articles::ArticlesModule> Articles;
    std::unique_ptr<cities::CitiesModule> Cities;
    std::unique_ptr<districts::DistrictsModule> Districts;
    std::unique_ptr<magazines::MagazinesModule> Magazines;
    std::unique_ptr<magazine_files::MagazineFilesModule> MagazineFiles;
    std::unique_ptr<master_menus::MasterMenusModule> MasterMenus;
    std::unique_ptr<master_modules::MasterModulesModule> MasterModules;
    std::unique_ptr<ppid_data_categories::PpidDataCategoriesModule> PpidDataCategories;
    std::unique_ptr<ppid_data_files::PpidDataFilesModule> PpidDataFiles;
    std::unique_ptr<provinces::ProvincesModule> Provinces;
    std::unique_ptr<user_levels::UserLevelsModule> UserLevels;
    std::unique_ptr<user_role_accesses::UserRoleAccessesModule> UserRoleAccesses;
    std::unique_ptr<user_roles::UserRolesModule> UserRoles;
    std::unique_ptr<users::UsersModule> Users;
};

Modules NewModules(database::Database& db, const config::logger::Logger& log, platform::http::App& app,
                   const config::MinioStorage& minio);
Router NewRouter(platform::http::App& app, const config::Config& cfg, Modules& m);

}  // namespace app::router
