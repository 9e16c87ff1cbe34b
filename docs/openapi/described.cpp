/*
 * Turns the compile-time resource types of the registry into plain records that the document
 * writers can loop over. Resources runs Of once for each routed resource, and Files joins the file
 * routes onto their base path. Both results are function-local statics, built on the first call
 * and handed out by reference afterwards.
 */
#include "docs/openapi/described.hpp"

#include "app/module/registry.hpp"

namespace docs::described {

namespace {

namespace mod = app::module;

template <class R>
ResourceDoc Of() {
    using Bodies = mod::resource::DocumentedBodies;
    constexpr Bodies bodies = mod::resource::DocumentedBodiesOf<R>();
    // With Bodies::Each all three flags are true; with any other value but None the update is
    // documented with the create body.
    ResourceDoc d{R::Name,
                  R::BasePath,
                  Record<mod::resource::CreateRequest<R>>(),
                  Record<mod::resource::UpdateRequest<R>>(),
                  Record<mod::resource::Response<R>>(),
                  bodies != Bodies::None,
                  bodies != Bodies::None,
                  bodies == Bodies::Each};
    return d;
}

}  // namespace

bool HasRule(std::string_view rules, std::string_view name) {
    // Names are compared whole: for "required,email" and `email`, the first pass compares
    // "required", drops nine characters and then matches "email".
    while (!rules.empty()) {
        const size_t comma = rules.find(',');
        if (rules.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        rules.remove_prefix(comma + 1);
    }
    return false;
}

const std::vector<ResourceDoc>& Resources() {
    static const std::vector<ResourceDoc> all = [] {
        std::vector<ResourceDoc> out;
        mod::resource::ForEach(mod::RoutedResources{}, [&]<class E>() { out.push_back(Of<typename E::Resource>()); });
        return out;
    }();
    return all;
}

const FileRoutes& Files() {
    using F = mod::article_files::ArticleFilesResource;
    static const FileRoutes routes{std::string(F::Name), std::string(F::BasePath) + "/uploader",
                                   std::string(F::BasePath) + "/viewer/{id}"};
    return routes;
}

}  // namespace docs::described
