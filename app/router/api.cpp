/*
 * Builds the resource modules, gathers their routers into one Router and puts the top-level routes
 * on the app. NewModules comes first, NewRouter then borrows from its result, and Register
 * installs the routes. The Router holds only references, so the app, the configuration and the
 * modules must outlive it.
 */
#include "app/router/api.hpp"

#include "docs/openapi/openapi.hpp"
#include "docs/swagger/swagger.hpp"

namespace app::router {

std::unique_ptr<Modules> NewModules(database::Database& db, const config::logger::Logger& log, platform::http::App& app,
                                    const config::MinioStorage& minio) {
    return std::make_unique<Modules>(resource::Deps{db, log, app, minio});
}

Router NewRouter(platform::http::App& app, const config::Config& cfg, Modules& m) {
    // The fields are filled by position, so this list must follow the order in which Router
    // declares them.
    return Router{app,
                  cfg,
                  m.Get<article_categories::ArticleCategoriesEntry>().router,
                  m.Get<article_category_details::ArticleCategoryDetailsEntry>().router,
                  m.Get<article_files::ArticleFilesEntry>().router,
                  m.Get<articles::ArticlesEntry>().router,
                  m.Get<cities::CitiesEntry>().router,
                  m.Get<districts::DistrictsEntry>().router,
                  m.Get<magazines::MagazinesEntry>().router,
                  m.Get<magazine_files::MagazineFilesEntry>().router,
                  m.Get<master_menus::MasterMenusEntry>().router,
                  m.Get<master_modules::MasterModulesEntry>().router,
                  m.Get<ppid_data_categories::PpidDataCategoriesEntry>().router,
                  m.Get<ppid_data_files::PpidDataFilesEntry>().router,
                  m.Get<provinces::ProvincesEntry>().router,
                  m.Get<user_levels::UserLevelsEntry>().router,
                  m.Get<user_role_accesses::UserRoleAccessesEntry>().router,
                  m.Get<user_roles::UserRolesEntry>().router,
                  m.Get<users::UsersEntry>().router,
                  m};
}

void Router::Register() {
    App.Get(
        "/ping",
        [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
            // The answer holds bytes beyond ASCII, so the type names the charset they are written
            // in.
            c.Type("text/plain; charset=utf-8");
            c.SendString("Pong! \xF0\x9F\x91\x8B");
            co_return platform::Err{};
        },
        "ping");
    App.Get("/swagger/*", docs::swagger::Handler(Cfg.Auth.Enable), "swagger");
    if (Cfg.Docs.OpenAPI3) {
        // The two options are worked out separately: with Enable false and Protect "all", bearer
        // is false while protect_all is true.
        const docs::openapi::Options doc{.bearer = Cfg.Auth.Enable, .protect_all = Cfg.Auth.Protect == "all"};
        App.Get("/openapi.json", docs::openapi::Handler(doc), "openapi");
    }
    All.InstallRoutes();
}

}  // namespace app::router
