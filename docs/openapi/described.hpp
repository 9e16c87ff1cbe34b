// The service's routes and records as its API documents describe them: one
// description, read from the resource registry, that both documents (the
// OpenAPI 2.0 one under /swagger/ and the OpenAPI 3.1 one) are written from.
#pragma once

#include "platform/core/record.hpp"
#include "platform/core/time.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace docs::described {

// The document's type name of a field's C++ type. A field type the documents
// cannot name stops the build rather than yield a wrong schema.
template <class M>
constexpr std::string_view TypeName() {
    if constexpr (std::is_same_v<M, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<M>) {
        return "integer";
    } else if constexpr (std::is_floating_point_v<M>) {
        return "number";
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, platform::Time>) {
        return "string";
    } else {
        static_assert(sizeof(M) == 0, "no document type for this field type");
        return {};
    }
}

// Whether a rule list ("required,email") holds the rule `name`.
bool HasRule(std::string_view rules, std::string_view name);

// One field of a record as JSON shows it.
struct FieldDoc {
    std::string key;         // its JSON key: "city_name"
    std::string_view type;   // "integer", "string", ...
    bool time = false;       // a time, written in RFC 3339
    bool required = false;   // its rules hold `required`
    bool email = false;      // its rules hold `email`
    bool lowercase = false;  // its rules hold `lowercase`
    bool bounded = false;    // an integer of fewer than 64 bits: it reads only values in [minimum, maximum]
    int64_t minimum = 0, maximum = 0;
};

// A record: its name ("CitiesCreateRequest") and its fields in record order.
struct RecordDoc {
    std::string name;
    std::vector<FieldDoc> fields;
};

template <class T>
RecordDoc Record() {
    RecordDoc d{std::string(platform::record::RecordTraits<T>::Name()), {}};
    platform::record::ForEachFieldType<T>([&](const platform::record::Field& f, auto* member) {
        using M = std::remove_cvref_t<decltype(*member)>;
        FieldDoc field{std::string(f.key), TypeName<M>(), std::is_same_v<M, platform::Time>,
                       HasRule(f.rules, "required"), HasRule(f.rules, "email"), HasRule(f.rules, "lowercase")};
        if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool> && sizeof(M) < sizeof(int64_t)) {
            field.bounded = true;
            field.minimum = std::numeric_limits<M>::min();
            field.maximum = std::numeric_limits<M>::max();
        }
        d.fields.push_back(std::move(field));
    });
    return d;
}

// A relation of a resource's rows, as embeds and filters name it.
struct RelationDoc {
    std::string name;       // "created_by"
    bool many = false;      // an array of rows; else one row or null
    std::string_view target;  // the target resource's record-style name: "Users"
};

// A routed resource: its five routes under `base` ("/cities": list and
// create; "/cities/{id}": read, change and delete), the records they take
// and answer, and which request bodies the OpenAPI 2.0 document shows.
struct ResourceDoc {
    std::string_view name;  // record-style name: "Cities"
    std::string_view base;  // "/cities"
    RecordDoc create;       // the create body
    RecordDoc update;       // the update body
    RecordDoc patch;        // the patch body: its fields held only to the rules the resource states itself
    RecordDoc row;          // a row as answers show it (and as lists filter and sort it)
    bool create_documented = false;       // the 2.0 document shows the create body
    bool update_documented = false;       // ... and one for the update: the update body (`update_json`) or the create body
    bool update_json = false;
    std::vector<RelationDoc> relations;  // in the order the resource declares them
    bool searchable = false;             // lists take `search`
};

// Every routed resource, in route order.
const std::vector<ResourceDoc>& Resources();

// The routes beyond the resources' five: the upload and viewing of article
// files, under the article files' base path.
struct FileRoutes {
    std::string resource;  // "ArticleFiles"
    std::string uploader;  // "/article-files/uploader": POST, multipart parts named "files"
    std::string viewer;    // "/article-files/viewer/{id}": GET, the object named {id}
};
const FileRoutes& Files();

}  // namespace docs::described
