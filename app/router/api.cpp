#include "app/router/api.hpp"

#include "docs/swagger/swagger.hpp"

namespace app::router {

Modules NewModules(database::Database& db, const config::logger::Logger& log, platform::http::App& app,
                   const config::MinioStorage& minio) {
    Modules m;
    m.ArticleCategories = article_categories::NewArticleCategoriesModule(db, log, app);
    m.ArticleCategoryDetails = article_category_details::NewArticleCategoryDetailsModule(db, log, app);
    m.ArticleFiles = article_files::NewArticleFilesModule(db, log, app, minio);
    m.Articles = articles::NewArticlesModule(db, log, app);
    m.Cities = cities::NewCitiesModule(db, log, app);
    m.Districts = districts::NewDistrictsModule(db, log, app);
    m.Magazines = magazines::NewMagazinesModule(db, log, app);
    m.MagazineFiles = magazine_files::NewMagazineFilesModule(db, log, app);
    m.MasterMenus = master_menus::NewMasterMenusModule(db, log, app);
    m.MasterModules = master_modules::NewMasterModulesModule(db, log, app);
    m.PpidDataCategories = ppid_data_categories::NewPpidDataCategoriesModule(db, log, app);
    m.PpidDataFiles = ppid_data_files::NewPpidDataFilesModule(db, log, app);
    m.Provinces = provinces::NewProvincesModule(db, log, app);
    m.UserLevels = user_levels::NewUserLevelsModule(db, log, app);
    m.UserRoleAccesses = user_role_accesses::NewUserRoleAccessesModule(db, log, app);
    m.UserRoles = user_roles::NewUserRolesModule(db, log, app);
    m.Users = users::NewUsersModule(db, log, app);
    return m;
}

Router NewRouter(platform::http::App& app, const config::Config& cfg, Modules& m) {
    return Router{app,
            cfg,
            m.ArticleCategories->router,
            m.ArticleCategoryDetails->router,
            m.ArticleFiles->router,
            m.Articles->router,
            m.Cities->router,
            m.Districts->router,
            m.Magazines->router,
            m.MagazineFiles->router,
            m.MasterMenus->router,
            m.MasterModules->router,
            m.PpidDataCategories->router,
            m.PpidDataFiles->router,
            m.Provinces->router,
            m.UserLevels->router,
            m.UserRoleAccesses->router,
            m.UserRoles->router,
            m.Users->router};
}

void Router::Register() {
    App.Get(
        "/ping",
        [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
            c.Type("text/plain; charset=utf-8");
            c.SendString("Pong! \xF0\x9F\x91\x8B");
            co_return platform::Err{};
        },
        "ping");
    App.Get("/swagger/*", docs::swagger::Handler(), "swagger");
    article_categories::RegisterArticleCategoriesRoutes(ArticleCategoriesRouter);
    article_category_details::RegisterArticleCategoryDetailsRoutes(ArticleCategoryDetailsRouter);
    article_files::RegisterArticleFilesRoutes(ArticleFilesRouter);
    articles::RegisterArticlesRoutes(ArticlesRouter);
    cities::RegisterCitiesRoutes(CitiesRouter);
    districts::RegisterDistrictsRoutes(DistrictsRouter);
    magazines::RegisterMagazinesRoutes(MagazinesRouter);
    magazine_files::RegisterMagazineFilesRoutes(MagazineFilesRouter);
    master_menus::RegisterMasterMenusRoutes(MasterMenusRouter);
    master_modules::RegisterMasterModulesRoutes(MasterModulesRouter);
    ppid_data_categories::RegisterPpidDataCategoriesRoutes(PpidDataCategoriesRouter);
    ppid_data_files::RegisterPpidDataFilesRoutes(PpidDataFilesRouter);
    provinces::RegisterProvincesRoutes(ProvincesRouter);
    user_levels::RegisterUserLevelsRoutes(UserLevelsRouter);
    user_role_accesses::RegisterUserRoleAccessesRoutes(UserRoleAccessesRouter);
    user_roles::RegisterUserRolesRoutes(UserRolesRouter);
    users::RegisterUsersRoutes(UsersRouter);
}

}  // namespace app::router
