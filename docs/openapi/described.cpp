/*
 * Turns the compile-time resource registry into plain run-time descriptions: each routed resource
 * passes through Of, which reads its records and table. Resources and Files build their results on
 * the first call and hand out the same object from then on, so references and pointers into them
 * stay valid.
 */
#include "docs/openapi/described.hpp"

#include "app/module/registry.hpp"

namespace docs::described {

namespace {

namespace mod = app::module;

// The record-style name of the resource whose table is `table`.
std::string_view TargetName(std::string_view table) {
    // Stays empty when no routed resource has the table; FindResource then finds nothing, and
    // filters and embeds leave the relation out.
    std::string_view name;
    mod::resource::ForEach(mod::RoutedResources{}, [&]<class E>() {
        if (mod::resource::TableOf<typename E::Resource>().name == table) name = E::Resource::Name;
    });
    return name;
}

template <class R>
ResourceDoc Of() {
    using Bodies = mod::resource::DocumentedBodies;
    constexpr Bodies bodies = mod::resource::DocumentedBodiesOf<R>();
    // Filled by position, so the order must follow ResourceDoc's members: two swapped records or
    // flags would still compile.
    ResourceDoc d{R::Name,
                  R::BasePath,
                  Record<mod::resource::CreateRequest<R>>(),
                  Record<mod::resource::UpdateRequest<R>>(),
                  Record<mod::resource::PatchRequest<R>>(),
                  Record<mod::resource::Response<R>>(),
                  bodies != Bodies::None,
                  bodies != Bodies::None,
                  bodies == Bodies::Each};
    const auto& table = mod::resource::TableOf<R>();
    for (const auto& rel : table.relations) {
        d.relations.push_back({rel.name, rel.kind != ::utils::listquery::RelationKind::ToOne, {}});
        d.relations.back().target = TargetName(rel.target->name);
    }
    d.searchable = !table.searchable.empty();
    return d;
}

}  // namespace

// Compares whole items, untrimmed: in "required,email" the first comma is at 8, so `required` is
// compared, nine characters go, and `email` is compared last.
bool HasRule(std::string_view rules, std::string_view name) {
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
