// The relations of the routed resources' tables, resolved once from the
// registry: each names its target by the target's table.
#include "app/module/registry.hpp"
#include "app/module/resource/tables.hpp"

#include <map>

namespace app::module::resource {

void ResolveTables() {
    [[maybe_unused]] static const bool once = [] {
        std::map<std::string, listquery::Table*, std::less<>> by_name;
        ForEach(RoutedResources{}, [&]<class E>() {
            listquery::Table& t = UnresolvedTable<typename E::Resource>();
            by_name[t.name] = &t;
        });
        ForEach(RoutedResources{}, [&]<class E>() {
            listquery::Table& t = UnresolvedTable<typename E::Resource>();
            for (const RelationOf& r : RelationsOf<typename E::Resource>()) {
                const auto target = by_name.find(r.target);
                // One that names no routed table is left out (a test checks that none does).
                if (target == by_name.end()) continue;
                t.relations.push_back({std::string(r.name), r.kind, std::string(r.column), target->second,
                                       std::string(r.link), std::string(r.link_column)});
            }
        });
        return true;
    }();
}

}  // namespace app::module::resource
