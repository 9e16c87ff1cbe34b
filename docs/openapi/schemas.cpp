#include "docs/openapi/schemas.hpp"

#include "utils/validator/validator.hpp"

#include <string>
#include <vector>

namespace docs::openapi {

namespace json = boost::json;
namespace validator = ::utils::validator;
using described::FieldDoc;
using described::RecordDoc;
using described::ResourceDoc;

json::object Ref(std::string_view kind, std::string_view name) {
    return json::object{{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}
json::object SchemaRef(std::string_view name) { return Ref("schemas", name); }

json::object TypeSchema(const FieldDoc& f) {
    json::object s{{"type", f.type}};
    if (f.time) s["format"] = "date-time";
    return s;
}

json::object Integer() { return json::object{{"type", "integer"}}; }

namespace {

// ---------------------------------------------------------------- request values

// A value a request body's field reads: its type, a time as RFC 3339 reads
// it, an integer within its type's range.
json::object ReadSchema(const FieldDoc& f) {
    json::object s = TypeSchema(f);
    if (f.time) s["pattern"] = validator::TimePattern();
    if (f.bounded) {
        s["minimum"] = f.minimum;
        s["maximum"] = f.maximum;
    }
    return s;
}

// A value of a request field as its rules hold it. `required` refuses the
// zero value: an empty text, 0, false, the zero time. A field without rules
// also takes null (the field is then left empty).
json::object RequestValue(const FieldDoc& f) {
    json::object s = ReadSchema(f);
    std::vector<std::string> patterns;
    if (f.required) {
        if (f.type == "boolean") {
            s["const"] = true;
        } else if (f.type == "integer" && f.minimum == 0) {
            s["minimum"] = 1;
        } else if (f.type == "integer") {
            s["not"] = json::object{{"const", 0}};
        } else if (f.time) {
            s["not"] = json::object{{"pattern", validator::ZeroTimePattern()}};
        } else {
            s["minLength"] = 1;
        }
    }
    if (f.email) {
        s["description"] = "An e-mail address: a dot-atom or a quoted string of at most 64 characters, \"@\", then a host "
                           "name (labels of letters, digits and \"-\") or an address literal in brackets";
        patterns.push_back(validator::EmailPattern());
    }
    if (f.lowercase) {
        s["description"] = "Lower case: no character that has a lower-case form of its own";
        patterns.push_back(validator::LowercasePattern());
    }
    if (patterns.size() == 1) s["pattern"] = patterns.front();
    if (patterns.size() > 1) {
        json::array all;
        for (const std::string& p : patterns) all.push_back(json::object{{"pattern", p}});
        s["allOf"] = std::move(all);
    }
    if (!f.required && !f.email && !f.lowercase) s["type"] = json::array{s["type"], "null"};
    return s;
}

// A request record: each field held to its rules; with `whole`, the fields
// `required` holds must be there (a patch holds the keys it sets).
// `description` says what the record is.
json::object RequestSchema(const RecordDoc& record, std::string_view description, bool whole = true) {
    json::object props;
    json::array required;
    for (const FieldDoc& f : record.fields) {
        props[f.key] = RequestValue(f);
        if (f.required && whole) required.emplace_back(f.key);
    }
    json::object s{{"type", "object"}, {"description", description}};
    if (!required.empty()) s["required"] = std::move(required);
    s["properties"] = std::move(props);
    return s;
}

// ---------------------------------------------------------------- rows

// A row's columns: all of them always there (`all_required`: a row as a
// write stored it), or each left out when `fields` does not name it.
json::object Columns(const RecordDoc& record, bool all_required) {
    json::object props;
    json::array required;
    for (const FieldDoc& f : record.fields) {
        props[f.key] = TypeSchema(f);
        required.emplace_back(f.key);
    }
    json::object s{{"type", "object"}};
    if (all_required) s["required"] = std::move(required);
    s["properties"] = std::move(props);
    return s;
}

// A row as reads and lists write it: its columns (all of them, unless
// `fields` asks for some), and the related rows `embed` asks for under their
// relations' names.
json::object RowSchema(const ResourceDoc& r) {
    json::object s = Columns(r.row, false);
    json::object& props = s["properties"].as_object();
    for (const described::RelationDoc& rel : r.relations) {
        const std::string target = std::string(rel.target) + "Row";
        if (rel.many) {
            props[rel.name] = json::object{{"type", "array"}, {"items", SchemaRef(target)}};
        } else {
            props[rel.name] = json::object{{"anyOf", json::array{SchemaRef(target), json::object{{"type", "null"}}}}};
        }
    }
    s["description"] = "A row of " + std::string(r.name) +
                       ": every column, or with `fields` only those it names; the related rows asked for with `embed`";
    return s;
}

// ---------------------------------------------------------------- envelopes

// The envelope every JSON answer is: `data` and `meta` as given, left out
// when null.
json::object Envelope(json::value data, json::value meta, std::string description) {
    json::object props;
    props["success"] =
        json::object{{"type", "boolean"}, {"description", "false in every answer; the code tells success"}};
    props["code"] = json::object{{"type", "integer"}, {"description", "200 on success, else the status"}};
    props["messages"] = SchemaRef("Messages");
    if (!data.is_null()) props["data"] = std::move(data);
    if (!meta.is_null()) props["meta"] = std::move(meta);
    json::object s{{"type", "object"}, {"description", std::move(description)}};
    s["required"] = json::array{"success", "code", "messages"};
    s["properties"] = std::move(props);
    return s;
}

json::object Paging() {
    json::object props;
    for (const char* k : {"limit", "page", "next_page", "previous_page", "count", "total_page"}) props[k] = Integer();
    return json::object{{"type", "object"},
                        {"description", "The paging of a list: `page` always there, each other key left out when 0"},
                        {"required", json::array{"page"}},
                        {"properties", std::move(props)}};
}

json::object Continuation() {
    json::object props;
    props["limit"] = Integer();
    props["next_after"] = json::object{
        {"type", "string"}, {"description", "The `after` of the next page; left out once no rows follow"}};
    return json::object{{"type", "object"},
                        {"description", "The meta of a continued list (one asked for with `after`)"},
                        {"properties", std::move(props)}};
}

json::object Messages() {
    json::object fields{{"type", "object"},
                        {"description", "Validation failures: each failing field's record name and its message"},
                        {"additionalProperties", json::object{{"type", "string"}}}};
    return json::object{
        {"type", "array"},
        {"items", json::object{{"anyOf", json::array{json::object{{"type", "string"}}, std::move(fields)}}}}};
}

}  // namespace

json::object Schemas() {
    json::object schemas;
    schemas["Messages"] = Messages();
    schemas["Message"] = Envelope(nullptr, nullptr, "An answer without rows: a success or an error");
    schemas["Paging"] = Paging();
    schemas["Continuation"] = Continuation();
    for (const ResourceDoc& r : described::Resources()) {
        const std::string n(r.name);
        schemas[r.create.name] = RequestSchema(r.create, "A row to create: every field held to its rules");
        schemas[r.update.name] = RequestSchema(r.update, "A row's new columns: every field held to its rules");
        schemas[n + "Patch"] = RequestSchema(
            r.patch, "A JSON merge patch of a row: any of its columns, or null for a column's empty value; only the "
                     "rules the resource states for a column hold",
            false);
        schemas[r.row.name] = Columns(r.row, true);
        schemas[n + "Row"] = RowSchema(r);
        json::object rows{{"type", json::array{"array", "null"}}, {"items", SchemaRef(n + "Row")}};
        json::object meta{{"anyOf", json::array{SchemaRef("Paging"), SchemaRef("Continuation")}}};
        schemas[n + "List"] = Envelope(std::move(rows), std::move(meta), "A list of " + n + " (data null when empty)");
        schemas[n + "One"] = Envelope(SchemaRef(n + "Row"), nullptr, "One of " + n);
        schemas[n + "Written"] = Envelope(SchemaRef(r.row.name), nullptr,
                                          "A write of " + n + ": with `Prefer: return=representation`, the row as stored in `data`");
        schemas[n + "Created"] = Envelope(
            json::object{{"oneOf", json::array{SchemaRef(r.row.name),
                                               json::object{{"type", "array"}, {"items", SchemaRef(r.row.name)}}}}},
            nullptr, "A create of " + n + ": with `Prefer: return=representation`, the row (or the rows, in order) as stored");
    }
    return schemas;
}

}  // namespace docs::openapi
