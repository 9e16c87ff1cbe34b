// The top-level routes: the liveness route, the documentation and the
// resources of the registry (app/module/registry.hpp), in this order.
#pragma once

#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "app/module/registry.hpp"
#include "platform/http/app.hpp"

#include <memory>

namespace app::router {

namespace module = app::module;
using namespace app::module;

struct Router {
    platform::http::App& App;
    const config::Config& Cfg;
    // The seventeen resource routers, one field each, in the registry's order.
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

    // Every routed resource's module; its routes are installed from here,
    // in the registry's order.
    module::Modules& All;

    void Register();
};

using module::Modules;

std::unique_ptr<Modules> NewModules(database::Database& db, const config::logger::Logger& log, platform::http::App& app,
                                    const config::MinioStorage& minio);
Router NewRouter(platform::http::App& app, const config::Config& cfg, Modules& m);

}  // namespace app::router
