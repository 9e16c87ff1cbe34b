// The routes and modules of the resource pattern: the five routes under a
// base path, the four layers of a resource built once, and the entries the
// registry lists them by.
#pragma once

#include "app/database/database.hpp"
#include "app/module/resource/controller.hpp"
#include "app/module/resource/repository.hpp"
#include "app/module/resource/service.hpp"
#include "config/config/minio.hpp"
#include "config/logger/logger.hpp"
#include "platform/http/app.hpp"

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace app::module::resource {

// Registers the routes under the base path, in the pattern's order: the
// five of every resource, and the patch.
template <class R, class C>
void RegisterRecordRoutes(platform::http::Group& g, C& c) {
    const std::string n(R::Name);
    g.Get("/", [&c](Ctx& ctx) { return c.All(ctx); }, n + ".All");
    g.Get("/:id", [&c](Ctx& ctx) { return c.Show(ctx); }, n + ".Show");
    g.Post("/", [&c](Ctx& ctx) { return c.Save(ctx); }, n + ".Save");
    g.Put("/:id", [&c](Ctx& ctx) { return c.Update(ctx); }, n + ".Update");
    g.Patch("/:id", [&c](Ctx& ctx) { return c.Patch(ctx); }, n + ".Patch");
    g.Delete("/:id", [&c](Ctx& ctx) { return c.Delete(ctx); }, n + ".Delete");
}

// A resource router: the application's router and the module's controller record.
template <class R, class ControllerRecord>
struct Router {
    platform::http::App& App;
    ControllerRecord Controller;
};

// The constructors of the four layers.
template <class R>
Repository<R> NewRepository(database::Database& db) {
    return Repository<R>(db);
}
template <class R, class S = Service<R>, class... Extra>
S NewService(Repository<R>& repo, config::logger::Logger log, Extra&... extra) {
    return S(repo, std::move(log), extra...);
}
template <class R, class S = Service<R>>
Controller<R, S> NewController(S& service) {
    return Controller<R, S>(service);
}
template <class R, class ControllerRecord>
Router<R, ControllerRecord> NewRouter(platform::http::App& app, ControllerRecord controller) {
    return Router<R, ControllerRecord>{app, controller};
}

// The four layers of one resource, built once and kept for the process's
// life; `Field` names the controller in the module's controller record.
template <class R, class ControllerRecord, auto Field, class S = Service<R>, class C = resource::Controller<R, S>>
struct Module {
    using Resource = R;
    using Record = ControllerRecord;
    using RouterType = resource::Router<R, ControllerRecord>;

    template <class... Extra>
    Module(database::Database& db, config::logger::Logger log, platform::http::App& app, Extra&... extra)
        : repository(NewRepository<R>(db)),
          service(NewService<R, S>(repository, std::move(log), extra...)),
          controller(service),
          router(NewRouter<R>(app, Wrap(controller))) {}

    // The module of a resource that needs nothing beyond the pattern's layers.
    static std::unique_ptr<Module> New(database::Database& db, config::logger::Logger log, platform::http::App& app) {
        return std::make_unique<Module>(db, std::move(log), app);
    }
    static ControllerRecord Wrap(C& c) {
        ControllerRecord rec{};
        rec.*Field = &c;
        return rec;
    }
    // Installs the five routes under the resource's base path.
    static void RegisterRoutes(RouterType& router) {
        auto g = router.App.MakeGroup(R::BasePath);
        RegisterRecordRoutes<R>(g, *(router.Controller.*Field));
    }

    Repository<R> repository;
    S service;
    C controller;
    RouterType router;
};

// ---------------------------------------------------------------- registry entries

// What a module may be built with.
struct Deps {
    database::Database& db;
    config::logger::Logger log;
    platform::http::App& app;
    const config::MinioStorage& minio;
};

template <class R>
struct PlainControllerRecord;

// A routed resource as the registry lists it: its module, and the module's
// own constructor and route installer (`New…Module`, `Register…Routes`).
template <class M, auto New = &M::New, auto Register = &M::RegisterRoutes>
struct Entry {
    using Module = M;
    using Resource = typename M::Resource;
    using Row = typename Resource::Row;
    // Whether the resource has names of its own (a plain one has none).
    static constexpr bool Named = !std::is_same_v<typename M::Record, PlainControllerRecord<Resource>>;

    static std::unique_ptr<M> Make(const Deps& d) {
        if constexpr (std::is_invocable_v<decltype(New), database::Database&, config::logger::Logger,
                                          platform::http::App&, const config::MinioStorage&>) {
            return New(d.db, d.log, d.app, d.minio);
        } else {
            return New(d.db, d.log, d.app);
        }
    }
    static void Install(M& m) { Register(m.router); }
};

// A resource that needs nothing beyond the pattern and no names of its own:
// its controller record has one field, and the registry line
// `resource::Plain<TagsResource>` is all it takes.
template <class R>
struct PlainControllerRecord {
    Controller<R>* controller = nullptr;
};
template <class R>
using Plain = Entry<Module<R, PlainControllerRecord<R>, &PlainControllerRecord<R>::controller>>;

template <class... T>
struct List {};

// Calls f.template operator()<T>() for each T of the list, in order.
template <class... T, class F>
void ForEach(List<T...>, F&& f) {
    (f.template operator()<T>(), ...);
}

template <class T, class... U>
constexpr bool Contains(List<U...>) {
    return (std::is_same_v<T, U> || ...);
}

// The modules of a list of entries, one of each, built once.
template <class L>
class Modules;
template <class... E>
class Modules<List<E...>> {
public:
    explicit Modules(const Deps& d) : all_(E::Make(d)...) {}
    template <class X>
    typename X::Module& Get() {
        return *std::get<std::unique_ptr<typename X::Module>>(all_);
    }
    // Installs every module's routes, in the list's order.
    void InstallRoutes() { (E::Install(Get<E>()), ...); }

private:
    std::tuple<std::unique_ptr<typename E::Module>...> all_;
};

}  // namespace app::module::resource
