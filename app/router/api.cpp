/*
 * Builds the resource modules, gathers their routers into one Router and installs the top-level
 * routes on the HTTP application. NewModules has to come first, because NewRouter takes references
 * out of the Modules it returns; Register then adds the routes. The Router owns nothing: the
 * application, the configuration and the modules must all outlive it.
 */
#include "app/router/api.hpp"

#include "docs/openapi/openapi.hpp"
#include "docs/swagger/swagger.hpp"

#include <tuple>

namespace app::router {

std::unique_ptr<Modules> NewModules(database::Database& db, const config::logger::Logger& log, platform::http::App& app,
                                    const config::MinioStorage& minio) {
    return std::make_unique<Modules>(resource::Deps{db, log, app, minio});
}

namespace {
// The router's fields are the routers of the registry's named resources, in
// its order.
template <class... E>
Router WithRouters(platform::http::App& app, const config::Config& cfg, Modules& m, resource::List<E...>) {
    // Gives a one-element tuple of references for a named resource and an empty tuple for an
    // unnamed one, so that joining them drops the unnamed ones without copying a router.
    const auto router = [&m]<class X>() {
        if constexpr (X::Named) {
            return std::tie(m.Get<X>().router);
        } else {
            return std::tuple<>();
        }
    };
    // The pack fills Router's fields by position. A named resource added to or moved in the
    // registry needs the same change among Router's fields, or the reference types no longer match
    // and this does not compile.
    return std::apply([&](auto&... r) { return Router{app, cfg, r..., m}; },
                      std::tuple_cat(router.template operator()<E>()...));
}
}  // namespace

Router NewRouter(platform::http::App& app, const config::Config& cfg, Modules& m) {
    return WithRouters(app, cfg, m, RoutedResources{});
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
    App.Get("/swagger/*", docs::swagger::Handler(Cfg.Auth.Enable), "swagger");
    if (Cfg.Docs.OpenAPI3) {
        const docs::openapi::Options doc{.bearer = Cfg.Auth.Enable,
                                         .protect_all = Cfg.Auth.Protect == "all",
                                         .caching = Cfg.Caching.Enable,
                                         .images = Cfg.Images.Enable,
                                         .widths = Cfg.Images.Widths,
                                         .qualities = Cfg.Images.Qualities,
                                         .resumable = Cfg.Uploads.Resumable,
                                         .max_upload = Cfg.ObjectStorage.MaxUploadSize};
        App.Get("/openapi.json", docs::openapi::Handler(doc), "openapi");
    }
    All.InstallRoutes();
}

}  // namespace app::router
