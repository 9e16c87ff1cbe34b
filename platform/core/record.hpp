// Described records: the one walker over a record's fields.
//
// A record is a plain struct described with BOOST_DESCRIBE_STRUCT. Its field
// names are CamelCase (`CityName`, `ID`); the snake_case form of a name
// (`city_name`, `id`) is its JSON key and its column name. The JSON reader and
// writer, the validator, the SQL builder, the migration and the API document
// all walk records through `ForEachField`.
//
// A record may also be a view over another record: `RecordTraits<T>` then
// names the underlying record (`Base`), which of its fields the view shows,
// and the rules of each field. Request records are such views over rows.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

// Describes a record and records its name.
#define PLATFORM_RECORD(T, MEMBERS)          \
    BOOST_DESCRIBE_STRUCT(T, (), MEMBERS)    \
    [[maybe_unused]] constexpr std::string_view RecordNameOf(const T*) { return #T; }

namespace platform::record {

// The fields the row pattern treats apart: the generated key and the two
// time stamps the database keeps.
inline constexpr std::string_view kIdField = "ID";
inline constexpr std::string_view kCreatedAtField = "CreatedAt";
inline constexpr std::string_view kUpdatedAtField = "UpdatedAt";


// `HtmlDescription` -> `html_description`, `ID` -> `id`, `AccessKeyID` -> `access_key_id`.
std::string SnakeCase(std::string_view name);

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// A plain described record shows all of its fields and declares no rules.
// Its name comes from `RecordNameOf(const T*)`, found by argument-dependent
// lookup (PLATFORM_RECORD defines it).
template <class T>
struct RecordTraits {
    using Base = T;
    static constexpr std::string_view Name() { return RecordNameOf(static_cast<const T*>(nullptr)); }
    static constexpr bool Includes(std::string_view) { return true; }
    static constexpr std::string_view Rules(std::string_view) { return {}; }
    static Base& Of(T& t) { return t; }
    static const Base& Of(const T& t) { return t; }
};

template <class T>
using BaseOf = typename RecordTraits<T>::Base;

template <class T>
using MembersOf = boost::describe::describe_members<BaseOf<T>, boost::describe::mod_public>;

// Static facts about one field as the walker hands them out.
struct Field {
    std::string_view name;   // CamelCase field name: `CityName`
    std::string_view key;    // snake_case key and column: `city_name`
    std::string_view rules;  // validation rules: "required,email", or empty
};

namespace detail {
template <class B>
const std::array<std::string, boost::mp11::mp_size<boost::describe::describe_members<B, boost::describe::mod_public>>::value>&
Keys() {
    using L = boost::describe::describe_members<B, boost::describe::mod_public>;
    static const auto keys = [] {
        std::array<std::string, boost::mp11::mp_size<L>::value> k;
        size_t i = 0;
        boost::mp11::mp_for_each<L>([&](auto D) { k[i++] = SnakeCase(D.name); });
        return k;
    }();
    return keys;
}
}  // namespace detail

// Calls f(Field, member&) for every field the record shows, in declaration order.
template <class T, class F>
void ForEachField(T& obj, F&& f) {
    using Traits = RecordTraits<std::remove_const_t<T>>;
    using B = typename Traits::Base;
    const auto& keys = detail::Keys<B>();
    auto& base = Traits::Of(obj);
    size_t index = 0;
    boost::mp11::mp_for_each<MembersOf<std::remove_const_t<T>>>([&](auto D) {
        const size_t i = index++;
        if constexpr (Traits::Includes(D.name)) {
            f(Field{D.name, keys[i], Traits::Rules(D.name)}, base.*D.pointer);
        }
    });
}

// Calls f(Field, T-typed null pointer) for every field without a value at hand
// (for schema work: DDL, API document).
template <class T, class F>
void ForEachFieldType(F&& f) {
    using Traits = RecordTraits<T>;
    using B = typename Traits::Base;
    const auto& keys = detail::Keys<B>();
    size_t index = 0;
    boost::mp11::mp_for_each<MembersOf<T>>([&](auto D) {
        const size_t i = index++;
        if constexpr (Traits::Includes(D.name)) {
            using M = std::remove_cvref_t<decltype(std::declval<B&>().*D.pointer)>;
            f(Field{D.name, keys[i], Traits::Rules(D.name)}, static_cast<const M*>(nullptr));
        }
    });
}

}  // namespace platform::record
