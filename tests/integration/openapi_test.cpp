// The OpenAPI 3.1 document: served only with `[docs] openapi3 = true`, its
// bearer scheme following the protection, and the schemas of the list
// parameters against what the lists accept. Generators, validators and a
// generated client are run on it by tests/openapi/openapi.test.mjs.
#include "docs/openapi/openapi.hpp"
#include "platform/core/time.hpp"
#include "utils/validator/validator.hpp"
#include "tests/support/support.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <regex>

using namespace testing_support;
namespace json = boost::json;

namespace {

// Builds the document directly, without a service, and hands the caller an object of its own.
json::object Doc(const docs::openapi::Options& o) { return json::parse(docs::openapi::Document(o)).as_object(); }

// The reference points into `doc`, so `doc` must outlive it. An absent name makes `at` throw,
// which fails the test instead of comparing nothing.
const json::object& Schema(const json::object& doc, std::string_view name) {
    return doc.at("components").at("schemas").at(name).as_object();
}

// As text the list is compared in order too, so the same names in another order fail.
std::string Required(const json::object& schema) { return json::serialize(schema.at("required")); }

}  // namespace

TEST(OpenApi, ServedOnlyWhenEnabled) {
    {
        // The inner scope ends the service and client of the default configuration before the
        // second pair starts.
        InProcess svc(TestConfig());
        HttpClient c(svc.Port());
        const HttpResponse r = c.Get("/openapi.json");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"success":false,"code":404,"messages":["Cannot GET /openapi.json"]})");
    }
    config::Config cfg = TestConfig();
    cfg.Docs.OpenAPI3 = true;
    InProcess svc(cfg);
    HttpClient c(svc.Port());
    const HttpResponse r = c.Get("/openapi.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // Byte for byte the document of default options, which ties what is served to what the later
    // tests build without a service.
    EXPECT_EQ(r.body, docs::openapi::Document({}));
}

// The scheme is defined only with sign-in on, and named by exactly the
// operations the service protects: the writes, or everything but /ping.
TEST(OpenApi, BearerSchemeFollowsTheProtection) {
    struct Case {
        docs::openapi::Options options;
        const char* what;
    };
    const Case cases[] = {{{false, false}, "off"}, {{true, false}, "writes"}, {{true, true}, "all"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const json::object doc = Doc(k.options);
        EXPECT_EQ(doc.at("components").as_object().contains("securitySchemes"), k.options.bearer);
        int protected_ops = 0;
        for (const auto& [path, item] : doc.at("paths").as_object()) {
            for (const auto& [method, op] : item.as_object()) {
                if (method == "parameters") continue;
                const bool write = method == "post" || method == "put" || method == "patch" || method == "delete";
                const bool want = k.options.bearer && (k.options.protect_all ? path != "/ping" : write);
                const json::object& o = op.as_object();
                EXPECT_EQ(o.contains("security"), want) << method << " " << path;
                EXPECT_EQ(o.at("responses").as_object().contains("401"), want) << method << " " << path;
                protected_ops += want;
            }
        }
        if (k.options.bearer) {
            EXPECT_GT(protected_ops, 50);
        }
    }
}

// The request records' required fields follow their rules; an answer's row
// has every column.
TEST(OpenApi, RecordSchemas) {
    const json::object doc = Doc({});
    EXPECT_EQ(Required(Schema(doc, "CitiesCreateRequest")), R"(["city_name","prov_id"])");
    EXPECT_EQ(Required(Schema(doc, "CitiesUpdateRequest")), R"(["id","city_name","prov_id"])");
    EXPECT_EQ(Required(Schema(doc, "CitiesResponse")), R"(["id","city_name","prov_id"])");
    const json::object& articles = Schema(doc, "ArticlesResponse").at("properties").as_object();
    EXPECT_EQ(json::serialize(articles.at("published_at")), R"({"type":"string","format":"date-time"})");
    const json::object& post = doc.at("paths").at("/cities").at("post").as_object();
    // One row, or many in one create.
    EXPECT_EQ(json::serialize(post.at("requestBody").at("content").at("application/json").at("schema")),
              R"({"oneOf":[{"$ref":"#/components/schemas/CitiesCreateRequest"},)"
              R"({"type":"array","minItems":1,"items":{"$ref":"#/components/schemas/CitiesCreateRequest"}}]})");
    for (const char* status : {"200", "400", "413", "422", "500"})
        EXPECT_TRUE(post.at("responses").as_object().contains(status)) << status;
    // A patch: any column, or null; its answers; the precondition and the preference of every write.
    const json::object& patch = doc.at("paths").at("/cities/{id}").at("patch").as_object();
    EXPECT_EQ(json::serialize(Schema(doc, "CitiesPatch").at("properties").at("prov_id")),
              R"({"type":["integer","null"],"minimum":-2147483648,"maximum":2147483647})");
    EXPECT_FALSE(Schema(doc, "CitiesPatch").contains("required"));
    for (const char* status : {"200", "400", "404", "412", "415", "422", "500"})
        EXPECT_TRUE(patch.at("responses").as_object().contains(status)) << status;
    EXPECT_EQ(json::serialize(patch.at("parameters")),
              R"([{"$ref":"#/components/parameters/IfMatch"},{"$ref":"#/components/parameters/Prefer"}])");
    EXPECT_EQ(json::serialize(Schema(doc, "CitiesWritten").at("properties").at("data")),
              R"({"$ref":"#/components/schemas/CitiesResponse"})");
}

// A field's schema says what its rules say: `required` refuses the zero
// value (an empty text, 0, false, the zero time), `email` and `lowercase`
// are patterns, and a field without rules also takes null. A patch holds a
// key only to the rules its resource states itself. Each operation names
// what answers it, status by status.
TEST(OpenApi, SchemasFollowTheRules) {
    const json::object doc = Doc({});
    const auto field = [&](std::string_view record, std::string_view key) {
        return json::serialize(Schema(doc, record).at("properties").at(key));
    };
    const std::string time = R"("format":"date-time","pattern":)" + json::serialize(json::string(utils::validator::TimePattern()));
    const std::string zero = json::serialize(json::string(utils::validator::ZeroTimePattern()));
    const std::string email = json::serialize(json::string(utils::validator::EmailPattern()));
    const std::string lower = json::serialize(json::string(utils::validator::LowercasePattern()));
    struct Case {
        std::string_view record, key;
        std::string schema;
    };
    const Case cases[] = {
        {"CitiesCreateRequest", "city_name", R"({"type":"string","minLength":1})"},
        {"CitiesCreateRequest", "prov_id", R"({"type":"integer","minimum":-2147483648,"maximum":2147483647,"not":{"const":0}})"},
        {"CitiesUpdateRequest", "id", R"({"type":"integer","minimum":1,"maximum":4294967295})"},
        {"ArticlesCreateRequest", "is_publish", R"({"type":"boolean","const":true})"},
        {"ArticlesCreateRequest", "published_at", R"({"type":"string",)" + time + R"(,"not":{"pattern":)" + zero + "}}"},
        {"ArticlesUpdateRequest", "created_at", R"({"type":["string","null"],)" + time + "}"},
        {"ArticlesPatch", "is_publish", R"({"type":["boolean","null"]})"},
        {"UsersCreateRequest", "email", R"({"type":"string","minLength":1,"description":)" +
                                            json::serialize(Schema(doc, "UsersCreateRequest").at("properties").at("email").at("description")) +
                                            R"(,"pattern":)" + email + "}"},
        {"UsersPatch", "username", R"({"type":"string","minLength":1,"description":)" +
                                       json::serialize(Schema(doc, "UsersPatch").at("properties").at("username").at("description")) +
                                       R"(,"pattern":)" + lower + "}"},
        {"UsersPatch", "fullname", R"({"type":["string","null"]})"},
    };
    for (const Case& k : cases) EXPECT_EQ(field(k.record, k.key), k.schema) << k.record << "." << k.key;
    EXPECT_FALSE(Schema(doc, "UsersPatch").contains("required"));

    // A create of one row that cannot be read is a 500, of many a 400; a patch's a 400.
    const auto answer = [&](const char* path, const char* method, const char* status) {
        return json::serialize(doc.at("paths").at(path).at(method).at("responses").at(status));
    };
    EXPECT_EQ(answer("/cities", "post", "500"), R"({"$ref":"#/components/responses/CreateFailed"})");
    EXPECT_EQ(answer("/cities", "post", "400"), R"({"$ref":"#/components/responses/BadRows"})");
    EXPECT_EQ(answer("/cities/{id}", "put", "500"), R"({"$ref":"#/components/responses/UpdateFailed"})");
    EXPECT_EQ(answer("/cities/{id}", "patch", "400"), R"({"$ref":"#/components/responses/BadPatch"})");
    const json::object& responses = doc.at("components").at("responses").as_object();
    EXPECT_NE(json::serialize(responses.at("CreateFailed")).find("cannot be read"), std::string::npos);
    // The 304 of the reads and the viewer's ranges only with [caching] on.
    EXPECT_FALSE(doc.at("paths").at("/cities/{id}").at("get").at("responses").as_object().contains("304"));
    const json::object cached = Doc({.caching = true});
    for (const char* status : {"206", "304", "416"})
        EXPECT_TRUE(cached.at("paths").at("/article-files/viewer/{id}").at("get").at("responses").as_object().contains(status)) << status;
    EXPECT_EQ(json::serialize(cached.at("paths").at("/cities/{id}").at("get").at("responses").at("304")),
              R"({"$ref":"#/components/responses/NotModified"})");
}

namespace {

std::string Utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace

// The patterns the document states accept what the validator and the reader
// accept and refuse what they refuse: the e-mail pattern on a table of
// addresses and on random texts of the characters that matter, the
// lower-case pattern on every character of the Basic Multilingual Plane,
// the time patterns on a table of texts.
TEST(OpenApi, RulePatternsAgreeWithTheValidator) {
    namespace v = utils::validator;
    const std::regex email(v::EmailPattern(), std::regex::ECMAScript);
    const std::string local64(64, 'a'), label63(63, 'b');
    const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c');
    struct Case {
        std::string text;
        bool valid;
    };
    const Case addresses[] = {
        {"a@b", true}, {"editor@example.id", true}, {"first.last@sub.example.co.id", true}, {"x+tag@ex-ample.id", true},
        {"!#$%&'*+-/=?^_`{|}~@x.id", true}, {"\"quoted local\"@example.id", true}, {"\"a\\\"b\"@x.id", true},
        {"\"a@b\"@x.id", true}, {"user@[127.0.0.1]", true}, {"user@[::1]", true}, {local64 + "@x.id", true},
        {"a@" + label63 + ".id", true}, {"a@" + domain253, true}, {"a@localhost", true}, {"A@B.ID", true},
        {"", false}, {"a", false}, {"@x.id", false}, {"a@", false}, {"a..b@x.id", false}, {".a@x.id", false},
        {"a.@x.id", false}, {"a@-x.id", false}, {"a@x-.id", false}, {"a@x..id", false}, {"a@x.id.", false},
        {"a b@x.id", false}, {"a@x_y.id", false}, {"a\"b@x.id", false}, {"a@b@c.id", false},
        {local64 + "a@x.id", false}, {"a@" + label63 + "b.id", false}, {"a@" + domain253 + "c", false},
        {"\"a\\\"@x.id", false}, {"\"a\nb\"@x.id", false}, {"a@[]", false}, {"a@[1.2.3.z]", false}, {"a@[1.2]x", false},
    };
    for (const Case& k : addresses) {
        EXPECT_EQ(v::IsEmail(k.text), k.valid) << k.text;
        EXPECT_EQ(std::regex_match(k.text, email), k.valid) << k.text;
    }
    // Random texts of the characters the rule treats apart, around an "@".
    const std::string alphabet = "aaaaaZ9..-@\"\\[]:_ !\n";
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 16; };
    const auto piece = [&] {
        std::string out(next() % 7, ' ');
        for (char& c : out) c = alphabet[next() % alphabet.size()];
        return out;
    };
    int accepted = 0;
    for (int i = 0; i < 50000; ++i) {
        const std::string text = piece() + "@" + piece();
        const bool valid = v::IsEmail(text);
        accepted += valid;
        ASSERT_EQ(std::regex_match(text, email), valid) << text;
    }
    EXPECT_GT(accepted, 500) << "of 50000";  // both sides met

    const std::wregex lower([] {
        const std::string& p = utils::validator::LowercasePattern();
        return std::wstring(p.begin(), p.end());
    }(), std::regex::ECMAScript);
    int refused = 0;
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const bool valid = v::IsLowercase(Utf8(cp));
        refused += !valid;
        ASSERT_EQ(std::regex_match(std::wstring(1, static_cast<wchar_t>(cp)), lower), valid) << std::hex << static_cast<unsigned>(cp);
    }
    EXPECT_GT(refused, 1000);  // the capitals of the scripts that have cases
    EXPECT_FALSE(std::regex_match(L"", lower));
    EXPECT_TRUE(std::regex_match(L"editor.portal-1", lower));
    EXPECT_FALSE(std::regex_match(L"editorPortal", lower));

    const std::regex time(v::TimePattern(), std::regex::ECMAScript), zero(v::ZeroTimePattern(), std::regex::ECMAScript);
    const char* times[] = {
        "2026-05-01T08:00:00Z", "2026-05-01T08:00:00.123456789+07:00", "2026-05-01T23:59:59-23:59", "0000-01-01T00:00:00Z",
        "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000+00:00", "0001-01-01T00:00:00-00:00", "0001-01-01T00:00:01Z",
        "2026-05-01t08:00:00Z", "2026-05-01T08:00:00z", "2026-05-01 08:00:00Z", "2026-05-01T08:00:00", "2026-05-01T08:00:60Z",
        "2026-13-01T08:00:00Z", "2026-05-00T08:00:00Z", "2026-05-01T24:00:00Z", "2026-05-01T08:00:00+0700",
        "2026-05-01T08:00:00.Z", "2026-05-01T08:00:00+24:00", "26-05-01T08:00:00Z", "2026-05-01T08:00Z",
    };
    for (const char* t : times) {
        const std::optional<platform::Time> parsed = platform::ParseRFC3339(t);
        EXPECT_EQ(std::regex_match(t, time), parsed.has_value()) << t;
        if (parsed) EXPECT_EQ(std::regex_match(t, zero), parsed->IsZero()) << t;
    }
}

// The patterns of "sort" and of the operator forms of "filter" admit what
// the lists accept and refuse what they answer 400.
TEST(OpenApi, ListParameterPatterns) {
    const json::object doc = Doc({});
    const json::array& params = doc.at("paths").at("/articles").at("get").at("parameters").as_array();
    std::string sort;
    for (const json::value& p : params)
        if (p.as_object().contains("name") && p.at("name") == "sort") sort = std::string(p.at("schema").at("pattern").as_string());
    ASSERT_FALSE(sort.empty());
    const json::object& filter = Schema(doc, "ArticlesFilter");
    const json::object& forms = filter.at("patternProperties").as_object();
    ASSERT_EQ(forms.size(), 1u);
    const std::string op_pattern(forms.begin()->key());
    std::string embed;
    for (const json::value& p : params)
        if (p.as_object().contains("name") && p.at("name") == "embed") embed = std::string(p.at("schema").at("pattern").as_string());
    ASSERT_FALSE(embed.empty());

    struct Case {
        const std::string* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {&sort, "-published_at,id", true},    {&sort, "title", true},
        {&sort, "-nope", false},              {&sort, "id,", false},
        {&op_pattern, "title][contains", true}, {&op_pattern, "view_count][gte", true},
        {&op_pattern, "published_at][lt", true}, {&op_pattern, "is_publish][null", true},
        {&op_pattern, "view_count][contains", false}, {&op_pattern, "published_at][contains", false},
        {&op_pattern, "is_publish][gt", false}, {&op_pattern, "nope][eq", false},
        {&op_pattern, "title][like", false},
        // Through relations: the target's columns, with the operators that fit them.
        {&op_pattern, "categories.id", true}, {&op_pattern, "categories.title][contains", true},
        {&op_pattern, "created_by.username][in", true}, {&op_pattern, "files.is_publish][null", true},
        {&op_pattern, "categories.id][contains", false}, {&op_pattern, "categories.nope", false},
        {&op_pattern, "categoriesXid", false}, {&op_pattern, "nope.id", false},
        {&embed, "categories,files,created_by", true}, {&embed, "categories.parent", true},
        {&embed, "categories.parent.parent", false}, {&embed, "nope", false}, {&embed, "files,", false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(std::regex_search(k.text, std::regex(*k.pattern, std::regex::ECMAScript)), k.matches) << k.text;
    EXPECT_EQ(filter.at("additionalProperties"), false);
    EXPECT_TRUE(filter.at("properties").as_object().contains("is_publish"));
}

// A row as reads and lists write it: the record's columns, none of them
// always there (`fields` may leave any out), and each relation the rows may
// embed, typed by the related resource's own row.
TEST(OpenApi, RowsAndTheirRelations) {
    const json::object doc = Doc({});
    const json::object& row = Schema(doc, "ArticlesRow");
    EXPECT_FALSE(row.contains("required"));
    const json::object& relations = row.at("properties").as_object();
    EXPECT_EQ(json::serialize(relations.at("title")), R"({"type":"string"})");
    EXPECT_EQ(json::serialize(relations.at("categories")),
              R"({"type":"array","items":{"$ref":"#/components/schemas/ArticleCategoriesRow"}})");
    EXPECT_EQ(json::serialize(relations.at("created_by")),
              R"({"anyOf":[{"$ref":"#/components/schemas/UsersRow"},{"type":"null"}]})");
    EXPECT_EQ(json::serialize(Schema(doc, "ArticlesOne").at("properties").at("data")), R"({"$ref":"#/components/schemas/ArticlesRow"})");
    // The read and list operations take the shape; only searchable lists take a search.
    const auto names = [&](const char* path, const char* method) {
        std::string out;
        for (const json::value& p : doc.at("paths").at(path).at(method).at("parameters").as_array())
            if (p.as_object().contains("name")) out += std::string(p.at("name").as_string()) + " ";
        return out;
    };
    EXPECT_NE(names("/articles", "get").find("search embed fields fields[created_by] "), std::string::npos) << names("/articles", "get");
    EXPECT_NE(names("/articles/{id}", "get").find("embed fields "), std::string::npos);
    EXPECT_EQ(names("/cities", "get").find("search"), std::string::npos);
    EXPECT_NE(names("/cities", "get").find("fields[province.cities]"), std::string::npos);
}
