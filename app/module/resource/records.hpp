// The records of the resource pattern: what a resource's description may
// hold beyond its row, name and base path, and the request and response
// records made from it (views over the row), the list request, and the
// record names the API shows.
#pragma once

#include "platform/core/record.hpp"
#include "platform/http/ctx.hpp"
#include "platform/pg/record.hpp"
#include "platform/pg/replicas.hpp"
#include "utils/listquery/listquery.hpp"
#include "utils/paginator/paginator.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace app::module::resource {

namespace asio = boost::asio;
using platform::Err;
using platform::http::Ctx;
using utils::paginator::Pagination;

// Rules of one field, where they are other than `required`.
struct Rule {
    std::string_view field;
    std::string_view rules;
};

template <class R>
concept HasRules = requires { R::Rules; };

// Which request bodies the API document describes for a resource (its
// `DocumentedBodies`; none when it has no such member).
enum class DocumentedBodies {
    None,
    CreateForBoth,  // the create body, for the create and the update
    Each,           // the create body and the update body, the update in JSON
};

template <class R>
constexpr DocumentedBodies DocumentedBodiesOf() {
    if constexpr (requires { R::Documented; }) {
        return R::Documented;
    } else {
        return DocumentedBodies::None;
    }
}

// The indexes of a resource's table beyond its key (its `Indexes`: each a
// comma-separated list of columns; none when it has no such member).
template <class R>
constexpr std::span<const std::string_view> IndexesOf() {
    if constexpr (requires { R::Indexes; }) {
        return R::Indexes;
    } else {
        return {};
    }
}

// The column whose rows the database also counts per value (its
// `CountedBy`; none when it has no such member), so that a list filtered on
// that column alone costs no more than the whole list.
template <class R>
constexpr std::string_view CountedByOf() {
    if constexpr (requires { R::CountedBy; }) {
        return R::CountedBy;
    } else {
        return {};
    }
}

// How a resource's rows name another resource's (its `Relations`; none when
// it has no such member). The target is named by its table; the relation by
// the key its rows are embedded under.
struct RelationOf {
    std::string_view name;  // snake_case: "created_by"
    ::utils::listquery::RelationKind kind;
    std::string_view target;  // the other resource's table: "users"
    std::string_view column;  // to-one: this row's column; to-many: the target's; through: the link's naming this row
    std::string_view link = {}, link_column = {};  // through: the link table, and its column naming the target
};

constexpr RelationOf ToOne(std::string_view name, std::string_view target, std::string_view column) {
    return {name, ::utils::listquery::RelationKind::ToOne, target, column};
}
constexpr RelationOf ToMany(std::string_view name, std::string_view target, std::string_view column) {
    return {name, ::utils::listquery::RelationKind::ToMany, target, column};
}
constexpr RelationOf Through(std::string_view name, std::string_view target, std::string_view link, std::string_view column,
                             std::string_view link_column) {
    return {name, ::utils::listquery::RelationKind::Through, target, column, link, link_column};
}

template <class R>
constexpr std::span<const RelationOf> RelationsOf() {
    if constexpr (requires { R::Relations; }) {
        return R::Relations;
    } else {
        return {};
    }
}

// The text columns a search of the resource reads (its `Searchable`, the
// one weighted most first; none when it has no such member: it cannot be
// searched).
template <class R>
constexpr std::span<const std::string_view> SearchableOf() {
    if constexpr (requires { R::Searchable; }) {
        return R::Searchable;
    } else {
        return {};
    }
}

// The rules of a request field: the resource's own, else `required`; the two
// time stamps an update may carry have none.
template <class R>
constexpr std::string_view RulesOf(std::string_view field) {
    if constexpr (HasRules<R>) {
        for (const Rule& r : R::Rules)
            if (r.field == field) return r.rules;
    }
    if (platform::pg::IsAutoTime(field)) return {};
    return "required";
}

// The rules a resource states for a field itself (its `Rules`), without the
// `required` every field carries otherwise: what a patch's keys are held
// to, so that a patch can set false, 0 and empty texts.
template <class R>
constexpr std::string_view OwnRulesOf(std::string_view field) {
    if constexpr (HasRules<R>) {
        for (const Rule& r : R::Rules)
            if (r.field == field) return r.rules;
    }
    return {};
}

// What a request or an answer shows of a row: the create request every
// column but id, created_at and updated_at; the update request, a patch and
// the response every column.
enum class View { Create, Update, Patch, Response };

template <class R, View V>
struct RowView {
    typename R::Row row;
    typename R::Row ToEntity() const { return row; }
};

template <class R>
using CreateRequest = RowView<R, View::Create>;
template <class R>
using UpdateRequest = RowView<R, View::Update>;
template <class R>
using PatchRequest = RowView<R, View::Patch>;
template <class R>
using Response = RowView<R, View::Response>;

// Where a request's reads go (the primary when none is given).
using Reads = std::optional<platform::pg::Reader>;

// A list request: its page, and the filters and order it asks for.
template <class R>
struct QueryRequest {
    ::utils::paginator::Pagination Pagination;
    ::utils::listquery::ListQuery Query;
    Reads From;
};

// The record name of a view: "CitiesCreateRequest", "CitiesResponse".
template <class R, View V>
std::string_view ViewName() {
    static const std::string name = std::string(R::Name) + (V == View::Create   ? "CreateRequest"
                                                            : V == View::Update ? "UpdateRequest"
                                                            : V == View::Patch  ? "PatchRequest"
                                                                                : "Response");
    return name;
}

// What a write asks beyond its body: a precondition on the row's version
// (If-Match), and the row as stored in the answer (Prefer:
// return=representation).
struct WriteAsk {
    bool conditional = false;       // If-Match was given
    bool any = false;               // "*": the row exists
    std::vector<int64_t> versions;  // else the row's versions its tags name (none: it cannot hold)
    bool representation = false;
    bool Plain() const { return !conditional && !representation; }
};

// A value of a layer together with its error.
template <class... T>
using Result = std::tuple<T..., Err>;

// Maps a row to its response record; no row gives no response.
template <class R>
std::optional<Response<R>> ResponseMapper(const typename R::Row* row) {
    if (!row) return std::nullopt;
    return Response<R>{*row};
}

}  // namespace app::module::resource

// The request and response records are views over the row record.
namespace platform::record {

template <class R, app::module::resource::View V>
struct RecordTraits<app::module::resource::RowView<R, V>> {
    using T = app::module::resource::RowView<R, V>;
    using Base = typename R::Row;
    static constexpr bool Includes(std::string_view f) {
        return V != app::module::resource::View::Create ||
               (f != kIdField && f != kCreatedAtField && f != kUpdatedAtField);
    }
    static constexpr std::string_view Rules(std::string_view f) {
        using app::module::resource::View;
        if (V == View::Response) return {};
        if (V == View::Patch) return app::module::resource::OwnRulesOf<R>(f);
        return app::module::resource::RulesOf<R>(f);
    }
    static std::string_view Name() { return app::module::resource::ViewName<R, V>(); }
    static Base& Of(T& t) { return t.row; }
    static const Base& Of(const T& t) { return t.row; }
};

}  // namespace platform::record
