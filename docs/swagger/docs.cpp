/*
 * Writes the Swagger 2.0 document as a template with `{{...}}` placeholders and fills it from a
 * DocInfo when it is read. GenerateTemplate prints the tree from Paths and Definitions, and
 * DocTemplate keeps the text. ReadDoc finds a registered DocInfo by name and has FillTemplate
 * replace each placeholder through RunAction. The registry behind Register and ReadDoc is shared
 * and guarded by a mutex, but it holds bare pointers, so a registered DocInfo must outlive its
 * use. SwaggerInfo takes the template and is registered during static initialization.
 */
#include "docs/swagger/docs.hpp"

#include "docs/openapi/described.hpp"
#include "platform/core/text.hpp"
#include "platform/json/writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

namespace docs::swagger {

namespace {

namespace json = boost::json;

// ---------------------------------------------------------------- schemas

std::string DefinitionName(const described::RecordDoc& record) { return "request." + record.name; }

// An object schema of a described request record: its JSON keys as
// properties and the keys of its required fields, both in ascending order.
json::object Definition(const described::RecordDoc& record) {
    // Boost.JSON keeps keys in insertion order, so the sorting has to happen here, before they are
    // copied into the JSON object.
    std::map<std::string, std::string_view> properties;
    std::vector<std::string> required;
    for (const described::FieldDoc& f : record.fields) {
        properties[f.key] = f.type;
        if (f.required) required.push_back(f.key);
    }
    std::sort(required.begin(), required.end());

    json::object d;
    d["type"] = "object";
    // A record without required fields shows no `required` key.
    if (!required.empty()) {
        json::array list;
        for (const std::string& k : required) list.emplace_back(k);
        d["required"] = std::move(list);
    }
    json::object props;
    for (const auto& [key, type] : properties) props[key] = json::object{{"type", type}};
    d["properties"] = std::move(props);
    return d;
}

// The answer envelope (utils::response::Response), keys in ascending order.
json::object EnvelopeDefinition() {
    json::object props;
    props["code"] = json::object{{"type", "integer"}};
    // An empty schema accepts any value, as the rows differ from resource to resource.
    props["data"] = json::object{};
    props["messages"] = json::object{{"type", "array"}, {"items", json::object{}}};
    props["meta"] = json::object{};
    props["success"] = json::object{{"type", "boolean"}};
    json::object d;
    d["type"] = "object";
    d["properties"] = std::move(props);
    return d;
}

// Used both as the key in Definitions and in the references that Responses writes, so the two
// cannot differ.
constexpr std::string_view kEnvelope = "response.Response";

// ---------------------------------------------------------------- operations

struct DocResource {
    std::string_view name;  // record-style name: "Cities"
    std::string_view base;  // "/cities"
    std::string create_body;  // definition of the create body; empty: undocumented
    std::string update_body;  // definition of the update body; empty: undocumented
    bool update_json = false;  // the update declares JSON in and out
};

// The resources the document lists: the routed ones and two tables that
// have no routes ("/master-statuses", "/ppid-datas").
std::vector<DocResource> Resources() {
    std::vector<DocResource> out;
    for (const described::ResourceDoc& r : described::Resources()) {
        DocResource d{r.name, r.base, {}, {}, r.update_json};
        if (r.create_documented) d.create_body = DefinitionName(r.create);
        // When the update has no body of its own, it refers to the create record's definition.
        // Definitions holds that one, since described::Resources sets the create and update flags
        // together.
        if (r.update_documented) d.update_body = DefinitionName(r.update_json ? r.update : r.create);
        out.push_back(std::move(d));
    }
    // With empty body names these entries get no payload parameter, so they need no definition
    // either.
    out.push_back(DocResource{"MasterStatuses", "/master-statuses", {}, {}, false});
    out.push_back(DocResource{"PpidDatas", "/ppid-datas", {}, {}, false});
    return out;
}

json::array Strings(std::initializer_list<std::string_view> items) {
    json::array a;
    for (std::string_view s : items) a.emplace_back(s);
    return a;
}

json::object Responses() {
    static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
        {"200", "OK"},
        {"401", "Unauthorized"},
        {"404", "Not Found"},
        {"422", "Unprocessable Entity"},
        {"500", "Internal Server Error"},
    };
    // Every operation gets this same set of answers, each with the envelope as its schema.
    json::object r;
    for (const auto& [code, text] : kCodes) {
        json::object one;
        one["description"] = text;
        one["schema"] = json::object{{"$ref", "#/definitions/" + std::string(kEnvelope)}};
        r[code] = std::move(one);
    }
    return r;
}

// Filled by position in Paths, so the order of the members matters to each of those calls.
struct Operation {
    std::string summary;
    std::string description;
    bool json_in = false;   // consumes application/json
    bool json_out = false;  // produces application/json
    json::array parameters;
};

// Keys in the order security, description, consumes, produces, tags,
// summary, parameters, responses.
json::object Write(Operation op) {
    // Print follows insertion order, so the order of these statements is the order of the keys in
    // the text.
    json::object o;
    // Names the definition that WithBearerDefinition adds; the template itself has no
    // `securityDefinitions`. The empty array means no scopes.
    o["security"] = json::array{json::object{{"Bearer", json::array{}}}};
    o["description"] = std::move(op.description);
    if (op.json_in) o["consumes"] = Strings({"application/json"});
    if (op.json_out) o["produces"] = Strings({"application/json"});
    o["tags"] = Strings({"Task"});
    o["summary"] = std::move(op.summary);
    if (!op.parameters.empty()) o["parameters"] = std::move(op.parameters);
    o["responses"] = Responses();
    return o;
}

json::object PathParam(std::string_view type, std::string description) {
    // In Swagger 2.0 a path or form parameter carries its type directly, whereas a body parameter,
    // as in PayloadParam, needs a `schema`.
    json::object p;
    p["type"] = type;
    p["description"] = std::move(description);
    p["name"] = "id";
    p["in"] = "path";
    p["required"] = true;
    return p;
}

json::object IdParam(std::string_view resource) { return PathParam("integer", std::string(resource) + " ID"); }

json::object PayloadParam(const std::string& definition) {
    json::object p;
    p["description"] = "Required payload";
    p["name"] = "payload";
    p["in"] = "body";
    p["required"] = true;
    p["schema"] = json::object{{"$ref", "#/definitions/" + definition}};
    return p;
}

json::object FileParam() {
    json::object p;
    p["type"] = "file";
    p["description"] = "Upload file";
    p["name"] = "files";
    p["in"] = "formData";
    p["required"] = true;
    return p;
}

json::object Paths() {
    // The map puts the paths in ascending order whatever the registry's order is, so "/cities"
    // comes before "/cities/{id}". A path entered twice would keep only its last item.
    std::map<std::string, json::object> paths;
    for (const DocResource& r : Resources()) {
        const std::string n(r.name);

        json::object collection;
        collection["get"] = Write({"Get all " + n, "API for getting all " + n, false, false, {}});
        Operation create{"Create " + n, "API for create " + n, false, false, {}};
        if (!r.create_body.empty()) create.parameters.push_back(PayloadParam(r.create_body));
        collection["post"] = Write(std::move(create));
        paths[std::string(r.base)] = std::move(collection);

        json::object item;
        item["get"] = Write({"Get one " + n, "API for getting one " + n, false, false, {IdParam(n)}});
        Operation update{"update " + n, "API for update " + n, r.update_json, r.update_json, {IdParam(n)}};
        // Appended after the id, so the payload is the second parameter of an update.
        if (!r.update_body.empty()) update.parameters.push_back(PayloadParam(r.update_body));
        item["put"] = Write(std::move(update));
        item["delete"] = Write({"delete " + n, "API for delete " + n, false, false, {IdParam(n)}});
        paths[std::string(r.base) + "/{id}"] = std::move(item);
    }

    // Upload and viewing of article files.
    const described::FileRoutes& files = described::Files();
    json::object uploader;
    uploader["post"] = Write({"Upload " + files.resource, "API for create " + files.resource, false, true, {FileParam()}});
    paths[files.uploader] = std::move(uploader);
    json::object viewer;
    viewer["get"] = Write({"Create " + files.resource, "API for create " + files.resource, false, false,
                           {PathParam("string", "Filename")}});
    paths[files.viewer] = std::move(viewer);

    json::object out;
    // The items are moved out of the map, which is why the loop binds them by non-const reference.
    for (auto& [path, item] : paths) out[path] = std::move(item);
    return out;
}

json::object Definitions() {
    // Sorted by name, which puts the "request." records before "response.Response".
    std::map<std::string, json::object> defs;
    for (const described::ResourceDoc& r : described::Resources()) {
        if (r.create_documented) defs[DefinitionName(r.create)] = Definition(r.create);
        // Only an update with its own body adds a definition; otherwise the create record's entry
        // above serves both.
        if (r.update_json) defs[DefinitionName(r.update)] = Definition(r.update);
    }
    defs[std::string(kEnvelope)] = EnvelopeDefinition();
    json::object out;
    for (auto& [name, d] : defs) out[name] = std::move(d);
    return out;
}

// ---------------------------------------------------------------- text

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 4, ' '); }

// Pretty-prints with four-space indentation, keys in insertion order.
void Print(std::string& out, const json::value& v, int depth) {
    // Writes from the current position and leaves the first line's indentation to the caller, so
    // that a nested value can follow its key on the same line. Children are indented by `depth +
    // 1` and the closing bracket by `depth`. An empty object or array stays on one line.
    switch (v.kind()) {
        case json::kind::object: {
            const json::object& o = v.get_object();
            if (o.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& kv : o) {
                if (!first) out += ",\n";
                first = false;
                Indent(out, depth + 1);
                // Adds the quotation marks as well as the escapes.
                platform::json::AppendEscaped(out, kv.key(), platform::json::Escaping::Api);
                out += ": ";
                Print(out, kv.value(), depth + 1);
            }
            out += "\n";
            Indent(out, depth);
            out += "}";
            return;
        }
        case json::kind::array: {
            const json::array& a = v.get_array();
            if (a.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const json::value& e : a) {
                if (!first) out += ",\n";
                first = false;
                Indent(out, depth + 1);
                Print(out, e, depth + 1);
            }
            out += "\n";
            Indent(out, depth);
            out += "]";
            return;
        }
        case json::kind::string:
            platform::json::AppendEscaped(out, v.get_string(), platform::json::Escaping::Api);
            return;
        default:
            // Numbers, booleans and null have no layout of their own, so the library's compact
            // form will do.
            out += json::serialize(v);
            return;
    }
}

// GenerateTemplate both inserts this text and searches for it again, so it must stay one constant.
constexpr std::string_view kSchemesPlaceholder = "{{ marshal .Schemes }}";

std::string GenerateTemplate() {
    json::object info;
    // The description goes through `escape`, as it may hold line breaks and quotation marks. The
    // title, version, host and base path are filled in unchanged, so their values must already fit
    // inside a JSON string.
    info["description"] = "{{escape .Description}}";
    info["title"] = "{{.Title}}";
    info["contact"] = json::object{};
    info["version"] = "{{.Version}}";

    json::object doc;
    doc["swagger"] = "2.0";
    doc["info"] = std::move(info);
    doc["host"] = "{{.Host}}";
    doc["basePath"] = "{{.BasePath}}";
    doc["schemes"] = kSchemesPlaceholder;
    doc["paths"] = Paths();
    doc["definitions"] = Definitions();

    std::string text;
    Print(text, doc, 0);
    // The schemes placeholder stands for a JSON array, not inside a string.
    const std::string quoted = "\"" + std::string(kSchemesPlaceholder) + "\"";
    // Print wrote the placeholder as a string, and its quotation marks have to go because
    // `marshal` writes the whole array. For the schemes http and https the filled line then reads
    // `"schemes": ["http","https"]`.
    if (const size_t at = text.find(quoted); at != std::string::npos)
        text.replace(at, quoted.size(), kSchemesPlaceholder);
    return text;
}

// ---------------------------------------------------------------- filling

void AppendPlain(std::string& out, const std::string& s) { out += s; }
void AppendPlain(std::string& out, const std::vector<std::string>& list) {
    // A list without a function comes out as `[http https]`, the way Go templates print one; this
    // is not JSON.
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
    }
    out += ']';
}

void AppendMarshal(std::string& out, const std::string& s) {
    platform::json::AppendEscaped(out, s, platform::json::Escaping::Api);
}
void AppendMarshal(std::string& out, const std::vector<std::string>& list) {
    // Compact JSON without spaces; an empty list gives `[]`.
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        platform::json::AppendEscaped(out, list[i], platform::json::Escaping::Api);
    }
    out += ']';
}

// The text of a JSON string without its quotation marks; only what would end
// the string or the line is escaped.
bool AppendEscape(std::string& out, const std::string& s) {
    // One pass over the input, so a backslash added here is not escaped again: `a"b` becomes
    // `a\"b`.
    for (char ch : s) {
        switch (ch) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out.push_back(ch);
        }
    }
    return true;
}
// RunAction's generic lambda is compiled for every field type, so this overload has to exist. Its
// false becomes the "is not a text" error.
bool AppendEscape(std::string&, const std::vector<std::string>&) { return false; }

std::string_view Trim(std::string_view s) { return platform::Trim(s, " \t\n"); }

// Runs one action ("escape .Description") against the record.
platform::Err RunAction(std::string& out, const DocInfo& info, std::string_view action) {
    action = Trim(action);
    std::string_view function;
    std::string_view field = action;
    // "escape .Description" splits into the function `escape` and the field `.Description`;
    // ".Host" has no space and leaves the function empty.
    if (const size_t space = action.find_first_of(" \t"); space != std::string_view::npos) {
        function = action.substr(0, space);
        field = Trim(action.substr(space));
    }
    // Refuses an empty action, a lone dot and a name without its dot.
    if (field.size() < 2 || field.front() != '.')
        return platform::MakeError("template: bad action \"" + std::string(action) + "\"");
    field.remove_prefix(1);
    // Must come before the lookup, because the last branch there treats any name other than
    // `marshal` as `escape`.
    if (!function.empty() && function != "escape" && function != "marshal")
        return platform::MakeError("template: function \"" + std::string(function) + "\" not defined");

    bool found = false;
    bool ok = true;
    platform::record::ForEachField(info, [&](const platform::record::Field& f, const auto& member) {
        // The walk over the fields cannot stop early, so `found` turns the visits after a match
        // into no-ops.
        if (found || f.name != field) return;
        found = true;
        if (function.empty()) {
            AppendPlain(out, member);
        } else if (function == "marshal") {
            AppendMarshal(out, member);
        } else {
            ok = AppendEscape(out, member);
        }
    });
    if (!found) return platform::MakeError("template: can't evaluate field " + std::string(field));
    if (!ok) return platform::MakeError("template: escape: " + std::string(field) + " is not a text");
    return {};
}

// ---------------------------------------------------------------- registry

struct Registry {
    // Guards the map only, not the DocInfo records it points to.
    std::mutex mu;
    // The pointers are not owned. The transparent comparison lets ReadDoc look up a string_view
    // without building a string.
    std::map<std::string, const DocInfo*, std::less<>> docs;
};

Registry& Docs() {
    // A function-local static is built on first use, so Register works during static
    // initialization, whatever the order in which source files are initialized.
    static Registry r;
    return r;
}

}  // namespace

const std::string& DocTemplate() {
    // Generated once on the first call, which is the initializer of SwaggerInfo unless another
    // static initializer comes first.
    static const std::string text = GenerateTemplate();
    return text;
}

std::pair<std::string, platform::Err> FillTemplate(const DocInfo& info) {
    // These are views into `info`, which must stay unchanged until the text is filled.
    const std::string_view text = info.SwaggerTemplate;
    const std::string_view left = info.LeftDelim;
    const std::string_view right = info.RightDelim;
    // An empty delimiter would match at every position, so text and actions could not be told
    // apart.
    if (left.empty() || right.empty()) return {std::string(), platform::MakeError("template: empty delimiter")};
    std::string out;
    out.reserve(text.size());
    // For "a {{.Host}} b" the marker opens at 2, the action runs from 4 up to 9, and the search
    // goes on at 11. With the host "h" the result is "a h b". The search runs over the template
    // and not over `out`, so delimiters inside a filled-in value are not acted on.
    size_t pos = 0;
    while (true) {
        const size_t open = text.find(left, pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        const size_t start = open + left.size();
        const size_t close = text.find(right, start);
        // Any failure returns an empty text with the error, never a half-filled one.
        if (close == std::string_view::npos) return {std::string(), platform::MakeError("template: unclosed action")};
        if (platform::Err e = RunAction(out, info, text.substr(start, close - start))) return {std::string(), e};
        pos = close + right.size();
    }
    return {std::move(out), platform::Err{}};
}

void Register(std::string_view name, const DocInfo* info) {
    Registry& r = Docs();
    std::lock_guard lock(r.mu);
    // A second registration under the same name replaces the first.
    r.docs[std::string(name)] = info;
}

std::optional<std::string> ReadDoc(std::string_view name) {
    const DocInfo* info = nullptr;
    {
        Registry& r = Docs();
        std::lock_guard lock(r.mu);
        const auto it = r.docs.find(name);
        // An unknown name gives nullopt, which callers can tell apart from a document that is
        // empty.
        if (it == r.docs.end()) return std::nullopt;
        info = it->second;
    }
    // The lock is already released here, so filling does not hold up other readers. The record
    // itself must not change meanwhile.
    auto [doc, err] = FillTemplate(*info);
    // A failed fill yields the raw template, placeholders included, and the error is not passed
    // on.
    if (err) return info->SwaggerTemplate;
    // The move is needed because a structured binding is not moved implicitly on return.
    return std::move(doc);
}

std::string WithBearerDefinition(std::string doc) {
    json::object bearer;
    bearer["type"] = "apiKey";
    bearer["name"] = "Authorization";
    bearer["in"] = "header";
    std::string definitions;
    // Depth 1 lines the nested keys and the closing brace up with a key at the top level of the
    // document.
    Print(definitions, json::object{{"Bearer", std::move(bearer)}}, 1);
    // The last brace closes the whole document. Stepping back over the line break and spaces
    // before it puts the comma directly after the last member. The document must already have a
    // member, or the comma would follow its opening brace. A text without a brace comes back
    // unchanged.
    const size_t end = doc.rfind('}');
    if (end == std::string::npos) return doc;
    size_t last = end;
    while (last > 0 && (doc[last - 1] == '\n' || doc[last - 1] == ' ')) --last;
    doc.replace(last, end - last, ",\n    \"securityDefinitions\": " + definitions + "\n");
    return doc;
}

// Must stand above the registration below, since objects in one source file are initialized from
// top to bottom and Register reads the instance name. The delimiters have to match the
// placeholders that GenerateTemplate writes.
const DocInfo SwaggerInfo{
    .Version = "",
    .Host = "",
    .BasePath = "",
    .Schemes = {},
    .Title = "",
    .Description = "",
    .InfoInstanceName = "swagger",
    .SwaggerTemplate = DocTemplate(),
    .LeftDelim = "{{",
    .RightDelim = "}}",
};

namespace {
// Registered when the process starts, before any component is built.
[[maybe_unused]] const bool kRegistered = (Register(SwaggerInfo.InfoInstanceName, &SwaggerInfo), true);
}  // namespace

}  // namespace docs::swagger
