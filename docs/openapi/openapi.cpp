#include "docs/openapi/openapi.hpp"

#include "docs/openapi/described.hpp"
#include "docs/openapi/parts.hpp"
#include "utils/listquery/listquery.hpp"

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string_view>

namespace docs::openapi {

namespace {

namespace listquery = ::utils::listquery;
using described::FieldDoc;
using described::RecordDoc;
using described::ResourceDoc;

json::object Integer() { return json::object{{"type", "integer"}}; }

// ---------------------------------------------------------------- schemas

// The schema of one value of a field.
json::object ValueSchema(const FieldDoc& f) {
    json::object s{{"type", f.type}};
    if (f.time) s["format"] = "date-time";
    if (f.email) s["format"] = "email";
    return s;
}

// An object schema of a record. `all_required`: every field is always
// there (answers); else the fields whose rules require them (requests).
json::object RecordSchema(const RecordDoc& record, bool all_required) {
    json::object props;
    json::array required;
    for (const FieldDoc& f : record.fields) {
        props[f.key] = ValueSchema(f);
        if (all_required || f.required) required.emplace_back(f.key);
    }
    json::object s{{"type", "object"}};
    if (!required.empty()) s["required"] = std::move(required);
    s["properties"] = std::move(props);
    return s;
}

// A row as answers write it: its columns (all of them, unless `fields` asks
// for some), and the related rows `embed` asks for under their relations' names.
json::object RowSchema(const ResourceDoc& r) {
    json::object relations;
    for (const described::RelationDoc& rel : r.relations) {
        const std::string target = std::string(rel.target) + "Row";
        if (rel.many) {
            relations[rel.name] = json::object{{"type", "array"}, {"items", SchemaRef(target)}};
        } else {
            relations[rel.name] = json::object{{"anyOf", json::array{SchemaRef(target), json::object{{"type", "null"}}}}};
        }
    }
    json::object s{{"description", "A row of " + std::string(r.name) + ", with the related rows asked for with `embed`"}};
    if (relations.empty()) {
        s["allOf"] = json::array{SchemaRef(r.row.name)};
    } else {
        s["allOf"] = json::array{SchemaRef(r.row.name), json::object{{"type", "object"}, {"properties", std::move(relations)}}};
    }
    return s;
}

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
                        {"description", "The paging of a list; each key is left out when 0"},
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

// ---------------------------------------------------------------- list parameters

std::string Alternatives(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += '|';
        out += s;
    }
    return out;
}

std::vector<std::string> Columns(const RecordDoc& row) {
    std::vector<std::string> out;
    for (const FieldDoc& f : row.fields) out.push_back(f.key);
    return out;
}

// "sort": columns, each with "-" for descending.
json::object SortParameter(const ResourceDoc& r) {
    const std::string column = "-?(?:" + Alternatives(Columns(r.row)) + ")";
    json::object p{{"name", "sort"}, {"in", "query"}};
    p["description"] = "The order: columns separated by commas, each ascending or, with `-`, descending "
                       "(`-published_at,id`); `id` ascending breaks the remaining ties. At most 4 columns";
    p["schema"] = json::object{{"type", "string"}, {"pattern", "^" + column + "(?:," + column + ")*$"}};
    return p;
}

const ResourceDoc* FindResource(std::string_view name) {
    for (const ResourceDoc& r : described::Resources())
        if (r.name == name) return &r;
    return nullptr;
}

// A column's kind, as the operators' table names them.
unsigned KindOf(const FieldDoc& f) {
    if (f.type == "boolean") return listquery::kBoolean;
    if (f.type == "integer") return listquery::kNumber;
    if (f.time) return listquery::kTime;
    return listquery::kText;
}

// A name as a regular expression matches it.
std::string Escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// The keys of the operator forms of `row`'s columns ("column][op"), each
// column named after `prefix`: one alternative per set of operators that
// apply to a kind of column, as the operators' table says.
std::vector<std::string> OperatorForms(const RecordDoc& row, std::string_view prefix) {
    std::map<std::string, std::vector<std::string>> by_operators;
    for (const FieldDoc& f : row.fields) {
        std::vector<std::string> ops;
        for (const listquery::Operator& o : listquery::kOperators)
            if (o.kinds & KindOf(f)) ops.emplace_back(o.name);
        by_operators[Alternatives(ops)].push_back(Escaped(std::string(prefix) + f.key));
    }
    std::vector<std::string> forms;
    for (const auto& [ops, columns] : by_operators) forms.push_back("(?:" + Alternatives(columns) + ")\\]\\[(?:" + ops + ")");
    return forms;
}

std::string OperatorsText() {
    std::string out;
    for (const listquery::Operator& o : listquery::kOperators) {
        if (!out.empty()) out += "; ";
        out += std::string(o.name) + ": " + std::string(o.doc);
    }
    return out;
}

// "filter": filter[column]=value (equality), filter[column][op]=value, and
// the same through a relation: filter[relation.column]...
json::object FilterSchema(const ResourceDoc& r) {
    json::object props;
    for (const FieldDoc& f : r.row.fields) props[f.key] = ValueSchema(f);
    std::vector<std::string> forms = OperatorForms(r.row, "");
    for (const described::RelationDoc& rel : r.relations) {
        const ResourceDoc* target = FindResource(rel.target);
        if (!target) continue;
        std::vector<std::string> columns;
        for (const FieldDoc& f : target->row.fields) columns.push_back(f.key);
        forms.push_back(Escaped(rel.name + ".") + "(?:" + Alternatives(columns) + ")");
        for (std::string& form : OperatorForms(target->row, rel.name + ".")) forms.push_back(std::move(form));
    }
    json::object s{{"type", "object"}};
    s["description"] =
        "Filters, all of which must hold: `filter[column]=value` (equality) or `filter[column][op]=value` "
        "(written here as the key `column][op`), and through a relation `filter[relation.column]` (rows with a "
        "related row for which it holds). Operators: " + OperatorsText() +
        ". Values read as their column's type; at most " + std::to_string(listquery::kMaxFilters) + " filters";
    s["properties"] = std::move(props);
    s["patternProperties"] = json::object{
        {"^(?:" + Alternatives(forms) + ")$", json::object{{"type", json::array{"string", "integer", "boolean"}}}}};
    s["additionalProperties"] = false;
    return s;
}

// A comma-separated list of `items` (alternatives of a regular expression).
json::object ListOf(const std::vector<std::string>& items) {
    const std::string one = "(?:" + Alternatives(items) + ")";
    return json::object{{"type", "string"}, {"pattern", "^" + one + "(?:," + one + ")*$"}};
}

std::vector<std::string> Keys(const RecordDoc& row) {
    std::vector<std::string> out;
    for (const FieldDoc& f : row.fields) out.push_back(f.key);
    return out;
}

// "embed", "fields" and "fields[relation]": the shape of the rows.
void ShapeParameters(const ResourceDoc& r, json::array& params) {
    if (r.relations.empty()) {
        params.push_back(QueryParameter("fields", ListOf(Keys(r.row)),
                                        "Only these columns of each row (comma-separated; in the row's own order)"));
        return;
    }
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, const ResourceDoc*>> shaped;
    for (const described::RelationDoc& rel : r.relations) {
        const ResourceDoc* target = FindResource(rel.target);
        if (!target) continue;
        paths.push_back(Escaped(rel.name));
        shaped.emplace_back(rel.name, target);
        for (const described::RelationDoc& nested : target->relations) {
            const ResourceDoc* inner = FindResource(nested.target);
            if (!inner) continue;
            paths.push_back(Escaped(rel.name + "." + nested.name));
            shaped.emplace_back(rel.name + "." + nested.name, inner);
        }
    }
    params.push_back(QueryParameter(
        "embed", ListOf(paths),
        "Related rows embedded in each row under the relation's name (comma-separated, at most " +
            std::to_string(listquery::kMaxEmbeds) +
            "; `relation.other` embeds the related rows' own relation too): a to-one relation's row or null, a "
            "to-many relation's rows as an array, by id, at most `[lists] embed-limit` (100) of them. Each "
            "embedded row is written as its own GET writes it"));
    params.push_back(QueryParameter("fields", ListOf(Keys(r.row)),
                                    "Only these columns of each row (comma-separated; in the row's own order; the "
                                    "answer's rows then hold only these keys and the embedded relations)"));
    for (const auto& [path, target] : shaped) {
        params.push_back(QueryParameter("fields[" + path + "]", ListOf(Keys(target->row)),
                                        "Only these columns of the rows embedded as `" + path + "`"));
    }
}

json::object SearchParameter() {
    json::object schema{{"type", "string"}, {"minLength", 1}, {"maxLength", listquery::kMaxSearch}};
    return QueryParameter("search", std::move(schema),
                          "Full-text search of the rows' text, its words combined as a web search box combines them "
                          "(all of them; `\"a phrase\"`; `or`; `-word` for none of it), at most " +
                              std::to_string(listquery::kMaxSearch) +
                              " bytes; without `sort`, the best matches first. Combines with filters, embeds and `after`");
}

json::object FilterParameter(const ResourceDoc& r) {
    json::object p{{"name", "filter"}, {"in", "query"}, {"style", "deepObject"}, {"explode", true}};
    p["schema"] = SchemaRef(std::string(r.name) + "Filter");
    return p;
}

json::object ListParameters() {
    json::object out;
    json::object limit = Integer();
    limit["default"] = 10;
    out["limit"] = QueryParameter("limit", std::move(limit),
                                  "Rows per page; a negative limit lists every row, 0 none");
    json::object page = Integer();
    page["default"] = 1;
    out["page"] = QueryParameter("page", std::move(page), "The page, from 1; ignored with `after`");
    out["after"] = QueryParameter(
        "after", json::object{{"type", "string"}},
        "Continues a list: empty for its first page, then the `meta.next_after` of the page before. The "
        "answer's meta then holds only `limit` and `next_after`");
    return out;
}

// ---------------------------------------------------------------- answers

struct ErrorAnswer {
    std::string_view status;
    std::string_view name;
    std::string_view description;
    bool sign_in = false;  // given by every protected operation, and only with sign-in on
};
constexpr ErrorAnswer kErrors[] = {
    {"400", "BadRequest", "A list query or a body that cannot be read; the message names the parameter"},
    {"401", "Unauthorized", "No valid bearer token (\"Unauthorized\", with `WWW-Authenticate: Bearer`)", true},
    {"422", "UnprocessableEntity", "The body fails validation: one object of the failing fields' messages"},
    {"500", "InternalServerError",
     "A row that does not exist (\"record not found\"), an id that is not one, or a failure of the "
     "database or the object store"},
    {"503", "ServiceUnavailable", "Tokens cannot be checked: the identity provider's keys are not at hand", true},
};

json::object JsonBody(std::string_view schema) {
    return json::object{{"required", true},
                        {"description", "JSON; the service also reads the same record as a form or as XML"},
                        {"content", JsonContent(SchemaRef(schema))}};
}

void ResourcePaths(const Writer& w, const ResourceDoc& r, json::object& paths) {
    const std::string n(r.name);
    const std::string base(r.base);

    json::object collection;
    json::array list_params{Ref("parameters", "limit"), Ref("parameters", "page"), Ref("parameters", "after"),
                            SortParameter(r), FilterParameter(r)};
    if (r.searchable) list_params.push_back(SearchParameter());
    ShapeParameters(r, list_params);
    collection["get"] = w.Write({n + ".All", n, "Get all " + n,
                                 "A page of the list, with filters and an order, or a continued list", false,
                                 {"400", "500"},
                                 Answer("The rows and the paging", JsonContent(SchemaRef(n + "List"))),
                                 nullptr, std::move(list_params)});
    collection["post"] = w.Write({n + ".Save", n, "Create " + n, "Creates a row", true, {"400", "422", "500"},
                                  MessageAnswer("Created"), JsonBody(r.create.name), {}});
    paths[base] = std::move(collection);

    json::object item;
    json::object id = Integer();
    id["minimum"] = 0;
    id["maximum"] = 4294967295;
    item["parameters"] = json::array{IdParameter(n + " ID", std::move(id))};
    json::array show_params;
    ShapeParameters(r, show_params);
    item["get"] = w.Write({n + ".Show", n, "Get one " + n, "One row", false, {"400", "500"},
                           Answer("The row", JsonContent(SchemaRef(n + "One"))), nullptr, std::move(show_params)});
    item["put"] = w.Write({n + ".Update", n, "Update " + n, "Changes the row", true, {"400", "422", "500"},
                           MessageAnswer("Updated"), JsonBody(r.update.name), {}});
    item["delete"] = w.Write({n + ".Delete", n, "Delete " + n, "Deletes the row", true, {"500"},
                              MessageAnswer("Deleted"), nullptr, {}});
    paths[base + "/{id}"] = std::move(item);
}

json::object PingPath(const Writer& w) {
    json::object text{{"text/plain", json::object{{"schema", json::object{{"type", "string"}}}}}};
    Operation ping{"ping", "Service", "Liveness", "Answers while the service runs", false, {},
                   Answer("Pong", std::move(text)), nullptr, {}};
    ping.open = true;
    json::object item;
    item["get"] = w.Write(std::move(ping));
    return item;
}

json::object Components(const Options& o) {
    json::object schemas;
    schemas["Messages"] = Messages();
    schemas["Message"] = Envelope(nullptr, nullptr, "An answer without rows: a success or an error");
    schemas["Paging"] = Paging();
    schemas["Continuation"] = Continuation();
    for (const ResourceDoc& r : described::Resources()) {
        const std::string n(r.name);
        schemas[r.create.name] = RecordSchema(r.create, false);
        schemas[r.update.name] = RecordSchema(r.update, false);
        schemas[r.row.name] = RecordSchema(r.row, true);
        schemas[n + "Row"] = RowSchema(r);
        json::object rows{{"type", json::array{"array", "null"}}, {"items", SchemaRef(n + "Row")}};
        json::object meta{{"anyOf", json::array{SchemaRef("Paging"), SchemaRef("Continuation")}}};
        schemas[n + "List"] = Envelope(std::move(rows), std::move(meta), "A list of " + n + " (data null when empty)");
        schemas[n + "One"] = Envelope(SchemaRef(n + "Row"), nullptr, "One of " + n);
        schemas[n + "Filter"] = FilterSchema(r);
    }

    json::object responses;
    for (const ErrorAnswer& e : kErrors)
        if (o.bearer || !e.sign_in) responses[e.name] = MessageAnswer(e.description);

    json::object c;
    c["schemas"] = std::move(schemas);
    c["parameters"] = ListParameters();
    c["responses"] = std::move(responses);
    if (o.bearer) {
        c["securitySchemes"] = json::object{
            {"bearer", json::object{{"type", "http"},
                                    {"scheme", "bearer"},
                                    {"bearerFormat", "JWT"},
                                    {"description", "A token of the service's OpenID Connect provider"}}}};
    }
    return c;
}

}  // namespace

json::object Ref(std::string_view kind, std::string_view name) {
    return json::object{{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}
json::object SchemaRef(std::string_view name) { return Ref("schemas", name); }

json::object QueryParameter(std::string_view name, json::object schema, std::string_view description) {
    json::object p{{"name", name}, {"in", "query"}, {"description", description}};
    p["schema"] = std::move(schema);
    return p;
}

json::object JsonContent(json::object schema) {
    return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

json::object Answer(std::string_view description, json::object content) {
    return json::object{{"description", description}, {"content", std::move(content)}};
}



json::object MessageAnswer(std::string_view description) {
    return Answer(description, JsonContent(SchemaRef("Message")));
}

json::object IdParameter(std::string_view description, json::object schema) {
    json::object p{{"name", "id"}, {"in", "path"}, {"required", true}, {"description", description}};
    p["schema"] = std::move(schema);
    return p;
}

json::object Writer::Write(Operation op) const {
    json::object o;
    o["operationId"] = std::move(op.id);
    o["tags"] = json::array{json::string(op.tag)};
    o["summary"] = std::move(op.summary);
    o["description"] = std::move(op.description);
    const bool protect = options_.bearer && !op.open && (options_.protect_all || op.write);
    if (protect) o["security"] = json::array{json::object{{"bearer", json::array{}}}};
    if (!op.parameters.empty()) o["parameters"] = std::move(op.parameters);
    if (!op.body.is_null()) o["requestBody"] = std::move(op.body);
    json::object responses;
    responses[op.ok_status] = std::move(op.ok);
    for (const ErrorAnswer& e : kErrors) {
        bool given = protect && e.sign_in;
        for (std::string_view s : op.errors) given = given || s == e.status;
        if (given) responses[e.status] = Ref("responses", e.name);
    }
    for (auto& [status, answer] : op.more) responses[status] = std::move(answer);
    o["responses"] = std::move(responses);
    return o;
}


std::string Document(const Options& options) {
    const Writer w(options);
    json::object paths;
    paths["/ping"] = PingPath(w);
    json::array tags{json::object{{"name", "Service"}, {"description", "The service itself"}}};
    for (const ResourceDoc& r : described::Resources()) {
        ResourcePaths(w, r, paths);
        tags.push_back(json::object{{"name", r.name}, {"description", "The routes under " + std::string(r.base)}});
    }
    FilePaths(w, options, paths);

    json::object info;
    info["title"] = "Portal service";
    info["version"] = "1.0.0";
    info["description"] =
        "The portal's content and reference data. Every JSON answer is an envelope: `code` (200 on "
        "success), `messages`, `data` (the rows) and `meta` (the paging).";
    info["contact"] = json::object{{"name", "The portal's developers"}};

    json::object doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = std::move(info);
    doc["servers"] = json::array{json::object{{"url", "/"}, {"description", "This service"}}};
    doc["tags"] = std::move(tags);
    doc["paths"] = std::move(paths);
    doc["components"] = Components(options);
    return json::serialize(doc);
}

platform::http::Handler Handler(const Options& options) {
    auto doc = std::make_shared<const std::string>(Document(options));
    return [doc](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        c.Type("application/json");
        c.SendString(*doc);
        co_return platform::Err{};
    };
}

}  // namespace docs::openapi
