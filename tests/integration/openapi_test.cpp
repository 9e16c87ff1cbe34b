// The OpenAPI 3.1 document: served only with `[docs] openapi3 = true`, its
// bearer scheme following the protection, and the schemas of the list
// parameters against what the lists accept. Generators, validators and a
// generated client are run on it by tests/openapi/openapi.test.mjs.
#include "docs/openapi/openapi.hpp"
#include "tests/support/support.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <regex>

using namespace testing_support;
namespace json = boost::json;

namespace {

json::object Doc(const docs::openapi::Options& o) { return json::parse(docs::openapi::Document(o)).as_object(); }

const json::object& Schema(const json::object& doc, std::string_view name) {
    return doc.at("components").at("schemas").at(name).as_object();
}

std::string Required(const json::object& schema) { return json::serialize(schema.at("required")); }

}  // namespace

TEST(OpenApi, ServedOnlyWhenEnabled) {
    {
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
    const json::object& users = Schema(doc, "UsersCreateRequest").at("properties").as_object();
    EXPECT_EQ(json::serialize(users.at("email")), R"({"type":"string","format":"email"})");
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
    EXPECT_EQ(json::serialize(Schema(doc, "CitiesPatch").at("properties").at("prov_id")), R"({"type":["integer","null"]})");
    EXPECT_FALSE(Schema(doc, "CitiesPatch").contains("required"));
    for (const char* status : {"200", "400", "404", "412", "415", "422", "500"})
        EXPECT_TRUE(patch.at("responses").as_object().contains(status)) << status;
    EXPECT_EQ(json::serialize(patch.at("parameters")),
              R"([{"$ref":"#/components/parameters/IfMatch"},{"$ref":"#/components/parameters/Prefer"}])");
    EXPECT_EQ(json::serialize(Schema(doc, "CitiesWritten").at("properties").at("data")),
              R"({"$ref":"#/components/schemas/CitiesResponse"})");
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

// A row as answers write it: the record's columns, and each relation the
// rows may embed, typed by the related resource's own row.
TEST(OpenApi, RowsAndTheirRelations) {
    const json::object doc = Doc({});
    const json::object& row = Schema(doc, "ArticlesRow");
    EXPECT_EQ(json::serialize(row.at("allOf").at(0)), R"({"$ref":"#/components/schemas/ArticlesResponse"})");
    const json::object& relations = row.at("allOf").at(1).at("properties").as_object();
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
