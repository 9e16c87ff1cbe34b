/*
 * Builds the OpenAPI 3.1 document as JSON text when the handler is made and answers requests with
 * that one text. Document walks the described resources, writes the paths of each, adds those of
 * the files, and ends with the components. An operation is filled as a plain Operation, may be
 * extended by Writer::Conditional, and becomes JSON in Writer::Write, which adds tokens and
 * answers as the options say. Paths point at shared parameters, responses and schemas by name
 * alone, so a name used in a path needs its entry in the components.
 */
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

// ---------------------------------------------------------------- list parameters

std::string Alternatives(const std::vector<std::string>& items) {
    // Joins with `|` and adds no group and no escapes: `id` and `name` give `id|name`. Callers put
    // the result in `(?:...)` so that the alternation does not reach past it, and escape dotted
    // names beforehand. No items give an empty string.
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
    // For the columns `id` and `name` the pattern is `^-?(?:id|name)(?:,-?(?:id|name))*$`:
    // `-name,id` matches, `id,` does not. It does not count columns; that limit stands in the
    // description.
    const std::string column = "-?(?:" + Alternatives(Columns(r.row)) + ")";
    json::object p{{"name", "sort"}, {"in", "query"}};
    p["description"] = "The order: columns separated by commas, each ascending or, with `-`, descending "
                       "(`-published_at,id`); `id` ascending breaks the remaining ties. At most 4 columns";
    p["schema"] = json::object{{"type", "string"}, {"pattern", "^" + column + "(?:," + column + ")*$"}};
    return p;
}

// The pointer is into the static list of Resources and stays valid for the life of the program.
// Null means that no routed resource has the name, which callers treat as a relation to leave out.
const ResourceDoc* FindResource(std::string_view name) {
    for (const ResourceDoc& r : described::Resources())
        if (r.name == name) return &r;
    return nullptr;
}

// A column's kind, as the operators' table names them.
unsigned KindOf(const FieldDoc& f) {
    // Each kind is a bit that an operator's `kinds` mask is tested against. A time has the type
    // `string` too, so its flag is tested before the fall to text.
    if (f.type == "boolean") return listquery::kBoolean;
    if (f.type == "integer") return listquery::kNumber;
    if (f.time) return listquery::kTime;
    return listquery::kText;
}

// A name as a regular expression matches it.
std::string Escaped(std::string_view name) {
    // Only the dot is escaped, as relation paths hold it: `created_by.id` becomes
    // `created_by\.id`. Other special characters in a name would be read as part of the
    // expression.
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
    // Keyed by the joined operators, so columns with the same set share one alternative and the
    // pattern stays short. The map's order keeps the forms in the same order on every build of the
    // document.
    std::map<std::string, std::vector<std::string>> by_operators;
    for (const FieldDoc& f : row.fields) {
        std::vector<std::string> ops;
        for (const listquery::Operator& o : listquery::kOperators)
            if (o.kinds & KindOf(f)) ops.emplace_back(o.name);
        by_operators[Alternatives(ops)].push_back(Escaped(std::string(prefix) + f.key));
    }
    std::vector<std::string> forms;
    // The `][` in the middle comes from reading `filter[name][op]` as `filter[`, a key and `]`:
    // the key is then `name][op`.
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
    // A resource's own columns are listed as properties, so an equality value has its column's own
    // schema. The other accepted keys go into one pattern.
    json::object props;
    for (const FieldDoc& f : r.row.fields) props[f.key] = TypeSchema(f);
    std::vector<std::string> forms = OperatorForms(r.row, "");
    for (const described::RelationDoc& rel : r.relations) {
        const ResourceDoc* target = FindResource(rel.target);
        if (!target) continue;
        std::vector<std::string> columns;
        for (const FieldDoc& f : target->row.fields) columns.push_back(f.key);
        forms.push_back(Escaped(rel.name + ".") + "(?:" + Alternatives(columns) + ")");
        // The prefix goes in unescaped because OperatorForms escapes it together with the key;
        // doing it here too would turn `\.` into `\\.`, which no longer matches a plain dot.
        for (std::string& form : OperatorForms(target->row, rel.name + ".")) forms.push_back(std::move(form));
    }
    json::object s{{"type", "object"}};
    s["description"] =
        "Filters, all of which must hold: `filter[column]=value` (equality) or `filter[column][op]=value` "
        "(written here as the key `column][op`), and through a relation `filter[relation.column]` (rows with a "
        "related row for which it holds). Operators: " + OperatorsText() +
        ". Values read as their column's type; at most " + std::to_string(listquery::kMaxFilters) + " filters";
    s["properties"] = std::move(props);
    // JSON Schema does not anchor patterns by itself, so `^` and `$` are needed to keep a longer
    // key that merely contains a good one from matching. The value may have any of three types
    // because one pattern spans columns of different kinds.
    s["patternProperties"] = json::object{
        {"^(?:" + Alternatives(forms) + ")$", json::object{{"type", json::array{"string", "integer", "boolean"}}}}};
    // Refuses the keys that neither the properties nor the pattern know, so a misspelt column
    // fails against the schema.
    s["additionalProperties"] = false;
    return s;
}

// A comma-separated list of `items` (alternatives of a regular expression).
json::object ListOf(const std::vector<std::string>& items) {
    // Unlike in a sort list, items take no `-`. For `id` and `name` the pattern is
    // `^(?:id|name)(?:,(?:id|name))*$`, so `name,id` matches and an empty value does not. Repeats
    // are not caught.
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
    // Without relations there is nothing to embed, so `embed` and the per-relation `fields` are
    // left out.
    if (r.relations.empty()) {
        params.push_back(QueryParameter("fields", ListOf(Keys(r.row)),
                                        "Only these columns of each row (comma-separated; in the row's own order)"));
        return;
    }
    // Two lists of the same paths: escaped for the pattern of `embed`, and plain, with the
    // resource reached, for the `fields[...]` names. They are filled together and go two levels
    // deep: if `a` leads to a resource with a relation `b`, they get `a` and `a.b`, and nothing
    // below.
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
    // With `deepObject`, `filter[name]=x` is read as the property `name` of one object. The schema
    // is only referred to here; Components must add it under the same name, such as
    // `CitiesFilter`.
    json::object p{{"name", "filter"}, {"in", "query"}, {"style", "deepObject"}, {"explode", true}};
    p["schema"] = SchemaRef(std::string(r.name) + "Filter");
    return p;
}

// The keys are component names, as the Ref calls give them, not the names sent: `IfMatch` holds
// the header `If-Match`. The resources share these entries, since nothing in them depends on a
// resource's columns.
json::object ListParameters() {
    json::object out;
    json::object limit = Integer();
    limit["default"] = 10;
    out["limit"] = QueryParameter("limit", std::move(limit),
                                  "Rows per page; a negative limit lists every row, 0 none");
    json::object page = Integer();
    page["default"] = 1;
    out["page"] = QueryParameter("page", std::move(page), "The page, from 1; ignored with `after`");
    out["IfMatch"] = json::object{
        {"name", "If-Match"},
        {"in", "header"},
        {"description", "Write only while the row is as the tag says: the `ETag` of its GET (with [caching] on) or of "
                        "a write's answer, or `*` for a row that exists; 412 otherwise"},
        {"schema", json::object{{"type", "string"}}}};
    out["Prefer"] = json::object{{"name", "Prefer"},
                                 {"in", "header"},
                                 {"description", "`return=representation`: the answer's `data` holds the row as stored"},
                                 {"schema", json::object{{"type", "string"}, {"examples", json::array{"return=representation"}}}}};
    out["after"] = QueryParameter(
        "after", json::object{{"type", "string"}},
        "Continues a list: empty for its first page, then the `meta.next_after` of the page before. The "
        "answer's meta then holds only `limit` and `next_after`");
    return out;
}

// ---------------------------------------------------------------- answers

// An answer an operation can give beyond its 200, in the envelope with a
// message (none for a 304): its name among the document's responses and
// what gives it. Each operation names those it gives, status by status.
struct Named {
    std::string_view name;
    std::string_view description;
};
// Operations refer to these by name through Outcome, so a name used there without an entry here
// leaves a reference to no response. Responses singles out `NotModified`, `Unauthorized` and
// `ServiceUnavailable` by name, so renaming one of those means changing it too.
constexpr Named kAnswers[] = {
    {"NotModified", "With [caching] on: the copy If-None-Match names is current (no body)"},
    {"BadListQuery", "A query the list cannot read: `limit`, `page`, `after`, `sort`, `filter`, `search`, `embed` or "
                     "`fields` (the message names it: `sort: ...`)"},
    {"BadShape", "`embed` or `fields` that cannot be read (the message names it)"},
    {"BadRows", "The rows of a create of many (a JSON array) cannot be read: none, an element that is not an object, a "
                "value of the wrong type (the message names the row)"},
    {"BadIfMatch", "An If-Match that cannot be read (\"If-Match: not a list of entity tags\")"},
    {"BadPatch", "A patch that cannot be read: not a JSON object, a value of the wrong type, an `id` other than the "
                 "path's (the message begins \"patch: \"); or an If-Match that cannot be read"},
    {"BadUpload", "A file named \".\" or \"..\", or a multipart body that cannot be read"},
    {"BadName", "The name \".\" or \"..\""},
    {"Unauthorized", "No valid bearer token (\"Unauthorized\", with `WWW-Authenticate: Bearer`)"},
    {"NoRow", "No row has the id (\"record not found\")"},
    {"PreconditionFailed", "If-Match names no version of the row as it is (\"Precondition Failed\"): it was changed or "
                           "deleted since, or it does not exist; nothing was written"},
    {"TooManyRows", "A create of more rows than `[app] bulk-limit` (default 1000) allows"},
    {"UnsupportedPatch", "A patch in another format than JSON, a form or XML (\"Unsupported Media Type\")"},
    {"InvalidRows", "A row fails validation: one object of the failing fields' messages (for many rows, each under its "
                    "row's index: `3.CityName`); or one row in another format than JSON, a form or XML (\"Unprocessable "
                    "Entity\")"},
    {"InvalidRow", "The body fails validation (one object of the failing fields' messages), or it is in another "
                   "format than JSON, a form or XML (\"Unprocessable Entity\")"},
    {"InvalidPatch", "A key fails a rule the resource states for it: one object of the failing fields' messages"},
    {"ListFailed", "A failure of the database"},
    {"ReadFailed", "No row has the id (\"record not found\"), an id that is not one (\"strconv.ParseUint: parsing "
                   "...\"), or a failure of the database"},
    {"CreateFailed", "One row whose body cannot be read (not JSON, a value of the wrong type), or a failure of the "
                     "database"},
    {"UpdateFailed", "A body that cannot be read (not JSON, a value of the wrong type), an id that is not one "
                     "(\"strconv.ParseUint: parsing ...\"), or a failure of the database"},
    {"WriteFailed", "An id that is not one (\"strconv.ParseUint: parsing ...\"), or a failure of the database"},
    {"UploadFailed", "A body that is not multipart/form-data, or a failure of the object store"},
    {"ViewFailed", "No object has the name (\"The specified key does not exist.\"), or a failure of the object store"},
    {"ServiceUnavailable", "Tokens cannot be checked: the identity provider's keys are not at hand (\"Service "
                           "Unavailable\")"},
};

// The answers of sign-in, which every protected operation gives.
constexpr Outcome kSignIn[] = {{"401", "Unauthorized"}, {"503", "ServiceUnavailable"}};

// The answer of a write: its message, and with `Prefer: return=representation`
// the row as stored (the rows, for a create of many).
json::object WrittenAnswer(const std::string& n, std::string_view description, bool many) {
    // For `Cities` the schema is `CitiesCreated` when many rows may come back and `CitiesWritten`
    // otherwise. Update, patch and delete share the second.
    json::object a = Answer(description, JsonContent(SchemaRef(n + (many ? "Created" : "Written"))));
    a["headers"] = json::object{
        {"Preference-Applied", Header("`return=representation` when `data` holds the row as stored")},
        {"ETag", Header("With [caching] on and the row in `data`: its tag, for the next write's If-Match")}};
    return a;
}

json::object JsonBody(std::string_view schema) {
    return json::object{{"required", true},
                        {"description", "JSON; the service also reads the same record as a form or as XML"},
                        {"content", JsonContent(SchemaRef(schema))}};
}

// Adds two path items for a resource: the collection (list and create) and, under `{id}`, one row
// (read, update, patch and delete). Each operation passes through Write, so the options shape them
// the same way.
void ResourcePaths(const Writer& w, const ResourceDoc& r, json::object& paths) {
    const std::string n(r.name);
    const std::string base(r.base);

    json::object collection;
    // The three references are the same for each resource; sort and filter are made anew because
    // they depend on this resource's columns.
    json::array list_params{Ref("parameters", "limit"), Ref("parameters", "page"), Ref("parameters", "after"),
                            SortParameter(r), FilterParameter(r)};
    if (r.searchable) list_params.push_back(SearchParameter());
    ShapeParameters(r, list_params);
    Operation list{n + ".All", n, "Get all " + n, "A page of the list, with filters and an order, or a continued list",
                   false, {{"400", "BadListQuery"}, {"500", "ListFailed"}},
                   Answer("The rows and the paging", JsonContent(SchemaRef(n + "List"))), nullptr, std::move(list_params)};
    // Has to come before Write, which is given the operation by move.
    w.Conditional(list);
    collection["get"] = w.Write(std::move(list));
    json::object rows{{"type", "array"}, {"minItems", 1}, {"items", SchemaRef(r.create.name)}};
    json::object create_body{{"required", true},
                             {"description", "One row (JSON, or the same record as a form or XML), or a JSON array of "
                                             "rows created in one statement: all of them or none"}};
    create_body["content"] =
        JsonContent(json::object{{"oneOf", json::array{SchemaRef(r.create.name), std::move(rows)}}});
    collection["post"] = w.Write({n + ".Save", n, "Create " + n, "Creates a row, or many", true,
                                  {{"400", "BadRows"}, {"413", "TooManyRows"}, {"422", "InvalidRows"}, {"500", "CreateFailed"}},
                                  WrittenAnswer(n, "Created", true), std::move(create_body),
                                  json::array{Ref("parameters", "Prefer")}});
    paths[base] = std::move(collection);

    json::object item;
    json::object id = Integer();
    // Zero up to 2^32 - 1, so the document rules out negative and larger ids. Set on the path item
    // below, the parameter holds for all four methods.
    id["minimum"] = 0;
    id["maximum"] = 4294967295;
    item["parameters"] = json::array{IdParameter(n + " ID", std::move(id))};
    json::array show_params;
    // The same shape parameters as the list's; paging, order, filters and search have no meaning
    // for one row.
    ShapeParameters(r, show_params);
    Operation show{n + ".Show", n, "Get one " + n, "One row", false, {{"400", "BadShape"}, {"500", "ReadFailed"}},
                   Answer("The row", JsonContent(SchemaRef(n + "One"))), nullptr, std::move(show_params)};
    w.Conditional(show);
    item["get"] = w.Write(std::move(show));
    // A function rather than a shared array, since Write moves the parameters out of the
    // operation: put, patch and delete each get their own.
    const auto writes = [] { return json::array{Ref("parameters", "IfMatch"), Ref("parameters", "Prefer")}; };
    item["put"] = w.Write({n + ".Update", n, "Update " + n,
                           "Changes the row: every column the body holds that is not empty, its `id` too. An id no row "
                           "has is answered as changed, with nothing written (with If-Match, 412)",
                           true,
                           {{"400", "BadIfMatch"}, {"412", "PreconditionFailed"}, {"422", "InvalidRow"}, {"500", "UpdateFailed"}},
                           WrittenAnswer(n, "Updated", false), JsonBody(r.update.name), writes()});
    json::object patch_body{{"required", true},
                            {"description", "A JSON merge patch (RFC 7396): each key present is set (`false`, `0` and `\"\"` "
                                            "included; null gives the column's empty value), the others are left; also as a "
                                            "form or XML"}};
    patch_body["content"] = json::object{{"application/merge-patch+json", json::object{{"schema", SchemaRef(n + "Patch")}}},
                                         {"application/json", json::object{{"schema", SchemaRef(n + "Patch")}}}};
    // The one write here that lists a 404; put and delete answer an id without a row as done,
    // unless If-Match is sent.
    item["patch"] = w.Write({n + ".Patch", n, "Patch " + n, "Changes the columns the patch holds", true,
                             {{"400", "BadPatch"}, {"404", "NoRow"}, {"412", "PreconditionFailed"},
                              {"415", "UnsupportedPatch"}, {"422", "InvalidPatch"}, {"500", "WriteFailed"}},
                             WrittenAnswer(n, "Updated", false), std::move(patch_body), writes()});
    item["delete"] = w.Write({n + ".Delete", n, "Delete " + n,
                              "Deletes the row. An id no row has is answered as deleted (with If-Match, 412)", true,
                              {{"400", "BadIfMatch"}, {"412", "PreconditionFailed"}, {"500", "WriteFailed"}},
                              WrittenAnswer(n, "Deleted", false), nullptr, writes()});
    paths[base + "/{id}"] = std::move(item);
}

json::object PingPath(const Writer& w) {
    json::object text{{"text/plain", json::object{{"schema", StringSchema()}}}};
    Operation ping{"ping", "Service", "Liveness", "Answers while the service runs", false, {},
                   Answer("Pong", std::move(text)), nullptr, {}};
    // Keeps the route free of tokens even when all other operations are protected, so a liveness
    // check needs no credentials.
    ping.open = true;
    json::object item;
    item["get"] = w.Write(std::move(ping));
    return item;
}

json::object Components(const Writer& w, const Options& o) {
    json::object schemas = Schemas();
    // Adds the schemas that FilterParameter refers to, one for each resource, under the same name.
    for (const ResourceDoc& r : described::Resources()) schemas[std::string(r.name) + "Filter"] = FilterSchema(r);

    json::object c;
    c["schemas"] = std::move(schemas);
    c["parameters"] = ListParameters();
    // The same condition as in Conditional, which refers to `IfNoneMatch`; if the two differed,
    // the document could hold a reference without a target. The parameters must be stored first,
    // as this adds to them in place.
    if (o.caching) {
        c["parameters"].as_object()["IfNoneMatch"] = HeaderParameter(
            "If-None-Match", "The tag of the answer a client holds; 304 while it is current");
    }
    c["responses"] = w.Responses();
    // Write names the scheme `bearer` in `security` only when tokens are in use, so both follow
    // the one option.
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

json::object StringSchema() { return json::object{{"type", "string"}}; }

json::object Header(std::string_view description) {
    return json::object{{"description", description}, {"schema", StringSchema()}};
}

json::object HeaderParameter(std::string_view name, std::string_view description) {
    return json::object{{"name", name}, {"in", "header"}, {"description", description}, {"schema", StringSchema()}};
}

json::object IdParameter(std::string_view description, json::object schema) {
    // OpenAPI demands `required: true` for a path parameter, and the name must match the `{id}` in
    // the path.
    json::object p{{"name", "id"}, {"in", "path"}, {"required", true}, {"description", description}};
    p["schema"] = std::move(schema);
    return p;
}

// Takes the operation by value and moves its parts into the result, so whatever is to be added
// must be in it before the call.
json::object Writer::Write(Operation op) const {
    json::object o;
    o["operationId"] = std::move(op.id);
    o["tags"] = json::array{json::string(op.tag)};
    o["summary"] = std::move(op.summary);
    o["description"] = std::move(op.description);
    // A token is needed for writes, or for everything under `protect_all`, but only when bearer
    // tokens are on and the route is not open. With `protect_all` off a list needs none and a
    // create does; ping needs none either way.
    const bool protect = options_.bearer && !op.open && (options_.protect_all || op.write);
    if (protect) o["security"] = json::array{json::object{{"bearer", json::array{}}}};
    if (!op.parameters.empty()) o["parameters"] = std::move(op.parameters);
    if (!op.body.is_null()) o["requestBody"] = std::move(op.body);
    // In the order of their statuses.
    std::map<std::string, json::value> answers;
    // Later assignments win where a status comes twice: the good answer, then `more`, the named
    // errors, and last the sign-in answers. The statuses have three digits, so the map's text
    // order is also their numeric order.
    answers[op.ok_status] = std::move(op.ok);
    for (auto& kv : op.more) answers[std::string(kv.key())] = std::move(kv.value());
    for (const Outcome& e : op.errors) answers[std::string(e.status)] = Ref("responses", e.name);
    if (protect)
        for (const Outcome& e : kSignIn) answers[std::string(e.status)] = Ref("responses", e.name);
    json::object responses;
    // A Boost.JSON object keeps the order of insertion, so moving the answers out of the sorted
    // map fixes their order in the text.
    for (auto& [status, answer] : answers) responses[status] = std::move(answer);
    o["responses"] = std::move(responses);
    return o;
}

// Changes nothing without caching. Otherwise it adds three things that belong together: the tag in
// the answer, the request header that sends it back, and the 304 that may follow. Headers the
// answer already had are replaced.
void Writer::Conditional(Operation& op) const {
    if (!options_.caching) return;
    op.ok["headers"] = json::object{{"ETag", Header("The answer's tag, for If-None-Match")}};
    op.parameters.push_back(Ref("parameters", "IfNoneMatch"));
    op.errors.push_back({"304", "NotModified"});
}

json::object Writer::Responses() const {
    json::object out;
    for (const Named& a : kAnswers) {
        const bool sign_in = a.name == "Unauthorized" || a.name == "ServiceUnavailable";
        // Sign-in answers are referred to only from protected operations, and without bearer
        // tokens none is protected.
        if (sign_in && !options_.bearer) continue;
        if (a.name == "NotModified") {
            // A 304 has no body, so it gets a description and no message content. The `continue`
            // stands outside the condition so that without caching the entry is left out instead
            // of falling through to the message form.
            if (options_.caching) out[a.name] = json::object{{"description", a.description}};
            continue;
        }
        out[a.name] = MessageAnswer(a.description);
    }
    return out;
}

// The order of the calls sets the order of the paths in the text: ping, the resources in route
// order, then the files. The tags are gathered in the same walk, so each resource's operations
// have their tag declared.
std::string Document(const Options& options) {
    const Writer w(options);
    json::object paths;
    paths["/ping"] = PingPath(w);
    json::array tags{json::object{{"name", "Service"}, {"description", "The service itself"}}};
    for (const ResourceDoc& r : described::Resources()) {
        ResourcePaths(w, r, paths);
        tags.push_back(json::object{{"name", r.name}, {"description", "The routes under " + std::string(r.base)}});
    }
    FilePaths(w, paths);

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
    // Takes the same options as the Writer, so that what the paths refer to and what the
    // components hold agree.
    doc["components"] = Components(w, options);
    return json::serialize(doc);
}

platform::http::Handler Handler(const Options& options) {
    // Built here, not on a request, so a failure shows when the handler is made, and later changes
    // to the options have no effect. Copies of the handler share the one text.
    auto doc = std::make_shared<const std::string>(Document(options));
    return [doc](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        c.Type("application/json");
        c.SendString(*doc);
        co_return platform::Err{};
    };
}

}  // namespace docs::openapi
