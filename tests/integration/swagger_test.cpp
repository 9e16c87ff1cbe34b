// The API documentation route "/swagger/*" over a real socket, with the
// service in-process (no database needed), and the document template filler.
#include "docs/swagger/docs.hpp"
#include "platform/s3/sigv4.hpp"
#include "tests/support/support.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace testing_support;
namespace json = boost::json;

namespace {

// The service is started once and the document fetched once for the whole suite, and the tests
// share both through static pointers. Tests that only read the document make no request of their
// own. The pointers hold objects only between SetUpTestSuite and TearDownTestSuite, so the
// accessors must not be used outside a running test of this fixture.
class SwaggerTest : public ::testing::Test {
protected:
    // The status of the fetch is not looked at here. DocumentHeadIsTheFilledTemplate asserts the
    // 200, so when many tests of the suite fail together, read that one first.
    static void SetUpTestSuite() {
        svc_ = new InProcess(TestConfig());
        HttpClient c(svc_->Port());
        doc_response_ = new HttpResponse(c.Get("/swagger/doc.json"));
    }
    static void TearDownTestSuite() {
        delete doc_response_;
        delete svc_;
        doc_response_ = nullptr;
        svc_ = nullptr;
    }
    uint16_t Port() const { return svc_->Port(); }
    static const HttpResponse& DocResponse() { return *doc_response_; }
    // Parses the body anew on each call and returns the object by value. A caller has to keep it
    // in a local, as the tests do with `doc`, because references such as `paths` or `defs` point
    // into it and would dangle if they were taken from the temporary.
    static json::object Doc() { return json::parse(doc_response_->body).as_object(); }

    static InProcess* svc_;
    static HttpResponse* doc_response_;
};
InProcess* SwaggerTest::svc_ = nullptr;
HttpResponse* SwaggerTest::doc_response_ = nullptr;

// Boost.JSON objects keep their keys in the order they were parsed. Comparing this list with a
// vector therefore checks the order in the document as well as which keys are present.
std::vector<std::string> Keys(const json::object& o) {
    std::vector<std::string> k;
    for (const auto& kv : o) k.emplace_back(kv.key());
    return k;
}

// as_string throws when the value is of another kind, so a number where text belongs ends the test
// with an exception instead of a mismatch report.
std::string Str(const json::value& v) { return std::string(v.as_string()); }

// `name` goes into the expected summaries, descriptions and id parameter text; `base` is the
// collection path, and `base` + "/{id}" is the item path. Cities, for example, gives "/cities" and
// "/cities/{id}".
struct DocResource {
    std::string name;
    std::string base;
    bool routed;
};

// The nineteen resources the document lists; two of them have no routes.
const std::vector<DocResource> kResources = {
    {"ArticleCategories", "/article-categories", true},
    {"ArticleCategoryDetails", "/article-category-details", true},
    {"ArticleFiles", "/article-files", true},
    {"Articles", "/articles", true},
    {"Cities", "/cities", true},
    {"Districts", "/districts", true},
    {"Magazines", "/magazines", true},
    {"MagazineFiles", "/magazine-files", true},
    {"MasterMenus", "/master-menus", true},
    {"MasterModules", "/master-modules", true},
    {"MasterStatuses", "/master-statuses", false},
    {"PpidDataCategories", "/ppid-data-categories", true},
    {"PpidDataFiles", "/ppid-data-files", true},
    {"PpidDatas", "/ppid-datas", false},
    {"Provinces", "/provinces", true},
    {"UserLevels", "/user-levels", true},
    {"UserRoleAccesses", "/user-role-accesses", true},
    {"UserRoles", "/user-roles", true},
    {"Users", "/users", true},
};

// Checks what every operation carries; `where` names it in failures.
void ExpectCommon(const json::object& op, const std::string& where) {
    // The trace adds the operation's name to failures reported until this function returns;
    // without it they would show only a line of this shared helper.
    SCOPED_TRACE(where);
    // Comparing the compact serialized text fixes values, types, nesting and key order in one
    // step. The spacing of the served document plays no part in it.
    EXPECT_EQ(json::serialize(op.at("tags")), R"(["Task"])");
    EXPECT_EQ(json::serialize(op.at("security")), R"([{"Bearer":[]}])");
    const json::object& responses = op.at("responses").as_object();
    EXPECT_EQ(Keys(responses), (std::vector<std::string>{"200", "401", "404", "422", "500"}));
    const std::map<std::string, std::string> texts = {{"200", "OK"},
                                                      {"401", "Unauthorized"},
                                                      {"404", "Not Found"},
                                                      {"422", "Unprocessable Entity"},
                                                      {"500", "Internal Server Error"}};
    for (const auto& [code, text] : texts) {
        const json::object& r = responses.at(code).as_object();
        EXPECT_EQ(Str(r.at("description")), text);
        EXPECT_EQ(json::serialize(r.at("schema")), R"({"$ref":"#/definitions/response.Response"})");
    }
    // Keys in the fixed order, as far as present, and no others.
    const std::vector<std::string> canonical = {"security", "description", "consumes",   "produces",
                                                "tags",     "summary",     "parameters", "responses"};
    std::vector<std::string> expected;
    // Filtering the full list by what is present gives the right order without asking for optional
    // keys. An operation lacking consumes, produces and parameters must read security,
    // description, tags, summary, responses. A key outside the list would appear in Keys(op) but
    // not in `expected`, so the comparison fails.
    for (const std::string& k : canonical)
        if (op.contains(k)) expected.push_back(k);
    EXPECT_EQ(Keys(op), expected);
    // Operations without parameters leave the key out altogether, and at() would throw on it.
    if (op.contains("parameters")) {
        for (const json::value& p : op.at("parameters").as_array()) {
            const std::string name = Str(p.at("name"));
            EXPECT_TRUE(name != "limit" && name != "page") << "paging is not documented";
        }
    }
}

// The description is the resource name followed by " ID": for Cities it must be "Cities ID". The
// whole parameter is compared as text, so key order counts too.
void ExpectIdParam(const json::value& p, const std::string& resource) {
    EXPECT_EQ(json::serialize(p),
              R"({"type":"integer","description":")" + resource + R"( ID","name":"id","in":"path","required":true})");
}

// Returns the expected parameter in the compact form json::serialize gives, with its keys in the
// document's order. The result is meant for a text comparison, not for parsing.
std::string PayloadParam(const std::string& definition) {
    return R"({"description":"Required payload","name":"payload","in":"body","required":true,"schema":{"$ref":"#/definitions/)" +
           definition + R"("}})";
}

}  // namespace

TEST_F(SwaggerTest, DocumentHeadIsTheFilledTemplate) {
    const HttpResponse& r = DocResponse();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    const json::object doc = Doc();
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"swagger", "info", "host", "basePath", "schemes", "paths",
                                                   "definitions"}));
    EXPECT_EQ(Str(doc.at("swagger")), "2.0");
    EXPECT_EQ(json::serialize(doc.at("info")), R"({"description":"","title":"","contact":{},"version":""})");
    EXPECT_EQ(Str(doc.at("host")), "");
    EXPECT_EQ(Str(doc.at("basePath")), "");
    ASSERT_TRUE(doc.at("schemes").is_array());
    EXPECT_TRUE(doc.at("schemes").as_array().empty());
    // "Bearer" is named by every operation but defined nowhere.
    EXPECT_FALSE(doc.contains("securityDefinitions"));
}

// The document is pinned byte for byte: other documents of the API are
// written from the same description of the resources, and this one must
// not move with them.
TEST_F(SwaggerTest, DocumentIsPinnedByteForByte) {
    const std::string& body = DocResponse().body;
    // The size is checked beside the hash because two differing hashes say nothing about the
    // change, while two sizes show whether text was added or removed.
    EXPECT_EQ(body.size(), 180164u);
    EXPECT_EQ(platform::s3::Sha256Hex(body), "308857de4b2f48954d20a826cdd33d3e93851b2d052774b3945031c6e2deeb4b");
}

TEST_F(SwaggerTest, DocumentTextIsIndentedByFourSpaces) {
    const std::string& body = DocResponse().body;
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "starts with" and anything else is npos.
    EXPECT_EQ(body.rfind("{\n    \"swagger\": \"2.0\",\n    \"info\": {\n        \"description\": \"\",", 0), 0u);
    EXPECT_NE(body.find("\n    \"schemes\": [],\n"), std::string::npos);
    EXPECT_EQ(body.find('\t'), std::string::npos);
    std::istringstream lines(body);
    std::string line;
    size_t previous = 0;
    int n = 0;
    while (std::getline(lines, line)) {
        const size_t indent = line.find_first_not_of(' ');
        // This has to come before the arithmetic: a line that is empty or all spaces gives npos,
        // which would otherwise be reported as a strange indent.
        ASSERT_NE(indent, std::string::npos) << "blank line " << n;
        EXPECT_EQ(indent % 4, 0u) << "line " << n << ": " << line;
        // Going deeper is allowed by one level per line, while closing may drop back by any
        // amount. After an indent of 4, an indent of 8 passes and 12 fails; after 12, a 4 passes.
        EXPECT_LE(indent, previous + 4) << "line " << n << ": " << line;
        previous = indent;
        ++n;
    }
    // The loop alone would accept a document squeezed onto one line, since an indent of 0 meets
    // both conditions. The line count rules that out.
    EXPECT_GT(n, 1000);
}

TEST_F(SwaggerTest, EveryResourceHasFiveDocumentedOperations) {
    const json::object doc = Doc();
    const json::object& paths = doc.at("paths").as_object();
    // Nineteen resources with a collection path and an item path each make 38; the uploader and
    // viewer paths of the article files make 40.
    EXPECT_EQ(paths.size(), 40u);
    // Paths in ascending order.
    const std::vector<std::string> keys = Keys(paths);
    // The order is by bytes, not by words: '-' comes before letters, so "/article-files" precedes
    // "/articles", and '{' comes after them, so "/article-files/viewer/{id}" precedes
    // "/article-files/{id}".
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // (path, method) -> the body definition it documents; every other operation has none.
    const std::map<std::pair<std::string, std::string>, std::string> bodies = {
        {{"/article-categories", "post"}, "request.ArticleCategoriesCreateRequest"},
        {{"/article-categories/{id}", "put"}, "request.ArticleCategoriesCreateRequest"},
        {{"/cities", "post"}, "request.CitiesCreateRequest"},
        {{"/cities/{id}", "put"}, "request.CitiesUpdateRequest"},
    };

    for (const DocResource& res : kResources) {
        SCOPED_TRACE(res.base);
        const std::string& n = res.name;
        const std::string item = res.base + "/{id}";
        // Both paths are asserted first because at() below throws on a missing key, which would
        // hide the name of the resource at fault.
        ASSERT_TRUE(paths.contains(res.base));
        ASSERT_TRUE(paths.contains(item));
        const json::object& coll = paths.at(res.base).as_object();
        const json::object& one = paths.at(item).as_object();
        EXPECT_EQ(Keys(coll), (std::vector<std::string>{"get", "post"}));
        EXPECT_EQ(Keys(one), (std::vector<std::string>{"get", "put", "delete"}));

        // One row per operation, with the texts it must carry. `path_item` points into `doc`,
        // which outlives the rows.
        struct Expect {
            const json::object* path_item;
            std::string path, method, summary, description;
        };
        // The summaries of put and delete begin in lower case and those of get and post in upper
        // case. The comparison is exact, so this difference is part of what is checked.
        const Expect ops[] = {
            {&coll, res.base, "get", "Get all " + n, "API for getting all " + n},
            {&coll, res.base, "post", "Create " + n, "API for create " + n},
            {&one, item, "get", "Get one " + n, "API for getting one " + n},
            {&one, item, "put", "update " + n, "API for update " + n},
            {&one, item, "delete", "delete " + n, "API for delete " + n},
        };
        for (const Expect& e : ops) {
            const json::object& op = e.path_item->at(e.method).as_object();
            ExpectCommon(op, e.method + " " + e.path);
            EXPECT_EQ(Str(op.at("summary")), e.summary);
            EXPECT_EQ(Str(op.at("description")), e.description);

            std::vector<std::string> params;
            // The expected names are built in document order, id before payload. Put on
            // "/cities/{id}" gives {"id", "payload"}, post on "/cities" gives {"payload"}, and get
            // on "/cities" gives an empty list, which matches an operation with no "parameters"
            // key.
            if (e.path == item) params.push_back("id");
            const auto body = bodies.find({e.path, e.method});
            if (body != bodies.end()) params.push_back("payload");
            std::vector<std::string> got;
            if (op.contains("parameters")) {
                for (const json::value& p : op.at("parameters").as_array()) got.push_back(Str(p.at("name")));
            }
            // Fatal on purpose: the lines below take the first and last parameter, which is valid
            // only once the list is known to have the expected entries. A failure here leaves the
            // whole test, so later resources are not examined in that run.
            ASSERT_EQ(got, params) << e.method << " " << e.path;
            if (e.path == item) ExpectIdParam(op.at("parameters").at(0), n);
            if (body != bodies.end()) {
                // The payload is the last entry whether or not an id stands before it, so back()
                // finds it for both post and put.
                EXPECT_EQ(json::serialize(op.at("parameters").as_array().back()), PayloadParam(body->second));
            }

            // Only the cities update declares JSON in and out.
            const bool json_io = e.path == "/cities/{id}" && e.method == "put";
            EXPECT_EQ(op.contains("consumes"), json_io) << e.method << " " << e.path;
            EXPECT_EQ(op.contains("produces"), json_io) << e.method << " " << e.path;
            if (json_io) {
                EXPECT_EQ(json::serialize(op.at("consumes")), R"(["application/json"])");
                EXPECT_EQ(json::serialize(op.at("produces")), R"(["application/json"])");
            }
        }
    }
}

// These two paths lie outside the five-operation pattern of the resources, so their texts and
// parameters are written out here. ExpectIdParam does not fit the viewer: its "id" is a string
// described as "Filename", not an integer.
TEST_F(SwaggerTest, UploaderAndViewerOperations) {
    const json::object doc = Doc();
    const json::object& paths = doc.at("paths").as_object();

    const json::object& uploader = paths.at("/article-files/uploader").as_object();
    EXPECT_EQ(Keys(uploader), std::vector<std::string>{"post"});
    const json::object& up = uploader.at("post").as_object();
    ExpectCommon(up, "uploader");
    EXPECT_EQ(Str(up.at("summary")), "Upload ArticleFiles");
    EXPECT_EQ(Str(up.at("description")), "API for create ArticleFiles");
    EXPECT_FALSE(up.contains("consumes"));
    EXPECT_EQ(json::serialize(up.at("produces")), R"(["application/json"])");
    EXPECT_EQ(json::serialize(up.at("parameters")),
              R"([{"type":"file","description":"Upload file","name":"files","in":"formData","required":true}])");

    const json::object& viewer = paths.at("/article-files/viewer/{id}").as_object();
    EXPECT_EQ(Keys(viewer), std::vector<std::string>{"get"});
    const json::object& view = viewer.at("get").as_object();
    ExpectCommon(view, "viewer");
    EXPECT_EQ(Str(view.at("summary")), "Create ArticleFiles");
    EXPECT_EQ(Str(view.at("description")), "API for create ArticleFiles");
    EXPECT_FALSE(view.contains("consumes"));
    EXPECT_FALSE(view.contains("produces"));
    EXPECT_EQ(json::serialize(view.at("parameters")),
              R"([{"type":"string","description":"Filename","name":"id","in":"path","required":true}])");
}

TEST_F(SwaggerTest, DefinitionsFollowTheRequestRecords) {
    const json::object doc = Doc();
    const json::object& defs = doc.at("definitions").as_object();
    EXPECT_EQ(Keys(defs), (std::vector<std::string>{"request.ArticleCategoriesCreateRequest",
                                                    "request.CitiesCreateRequest", "request.CitiesUpdateRequest",
                                                    "response.Response"}));

    // name -> (properties in order with their types, required keys in order)
    struct Want {
        // A vector of pairs rather than a map, because the order of the properties is compared as
        // well as their types.
        std::vector<std::pair<std::string, std::string>> properties;
        std::vector<std::string> required;
    };
    const std::map<std::string, Want> want = {
        {"request.ArticleCategoriesCreateRequest",
         {{{"created_by_id", "integer"},
           {"description", "string"},
           {"is_active", "boolean"},
           {"is_enabled", "boolean"},
           {"is_publish", "boolean"},
           {"parent_id", "integer"},
           {"published_at", "string"},
           {"status_id", "integer"},
           {"thumbnail_path", "string"},
           {"thumbnail_url", "string"},
           {"title", "string"}},
          {"created_by_id", "description", "is_active", "is_enabled", "is_publish", "parent_id", "published_at",
           "status_id", "thumbnail_path", "thumbnail_url", "title"}}},
        {"request.CitiesCreateRequest", {{{"city_name", "string"}, {"prov_id", "integer"}}, {"city_name", "prov_id"}}},
        {"request.CitiesUpdateRequest",
         {{{"city_name", "string"}, {"id", "integer"}, {"prov_id", "integer"}}, {"city_name", "id", "prov_id"}}},
    };
    for (const auto& [name, w] : want) {
        SCOPED_TRACE(name);
        const json::object& d = defs.at(name).as_object();
        EXPECT_EQ(Keys(d), (std::vector<std::string>{"type", "required", "properties"}));
        EXPECT_EQ(Str(d.at("type")), "object");
        std::vector<std::pair<std::string, std::string>> props;
        // Each property here must have a "type"; at() throws if one is without it.
        for (const auto& kv : d.at("properties").as_object())
            props.emplace_back(kv.key(), Str(kv.value().at("type")));
        EXPECT_EQ(props, w.properties);
        std::vector<std::string> required;
        for (const json::value& v : d.at("required").as_array()) required.push_back(Str(v));
        EXPECT_EQ(required, w.required);
    }

    // The response record is checked apart from the loop: it has no "required" list, and its
    // "data" and "meta" properties are empty objects whose missing "type" would make the loop
    // throw.
    EXPECT_EQ(json::serialize(defs.at("response.Response")),
              R"({"type":"object","properties":{"code":{"type":"integer"},"data":{},)"
              R"("messages":{"type":"array","items":{}},"meta":{},"success":{"type":"boolean"}}})");
}

TEST_F(SwaggerTest, DocumentedPathsWithoutRoutes) {
    HttpClient c(Port());
    // Listed in the document, but not served.
    for (const std::string path : {"/master-statuses", "/master-statuses/1", "/ppid-datas", "/ppid-datas/1"}) {
        const HttpResponse r = c.Get(path);
        EXPECT_EQ(r.status, 404) << path;
        // The full body is compared, so the 404 must come from the missing route, with the method
        // and path in its message, and not from a handler that found no record.
        EXPECT_EQ(r.body, R"({"success":false,"code":404,"messages":["Cannot GET )" + path + R"("]})");
    }
    // Listed and served (no database here, so not a success, but routed).
    for (const std::string path : {"/user-roles", "/user-roles/1"}) {
        const int status = c.Get(path).status;
        // Excluding 404 and 405 is enough to show that the path is served for GET. The actual
        // status is left open, since it depends on how the handler fails without a database.
        EXPECT_NE(status, 404) << path;
        EXPECT_NE(status, 405) << path;
    }
}

TEST_F(SwaggerTest, RootRedirectsToTheViewerPage) {
    HttpClient c(Port());
    // A missing slash, other letter case and a doubled slash all count as the root, and each one
    // is sent to the same lower-case location.
    for (const std::string target : {"/swagger/", "/swagger", "/SWAGGER/", "/swagger//"}) {
        const HttpResponse r = c.Get(target);
        EXPECT_EQ(r.status, 301) << target;
        EXPECT_EQ(r.Header("location"), "/swagger/index.html") << target;
    }
}

TEST_F(SwaggerTest, UnknownNamesAnswer404ThroughTheErrorHandler) {
    HttpClient c(Port());
    // The message repeats the target as it was sent: ".." segments are not folded and "%2e%2e%2f"
    // is not decoded. Only HTML's special characters change, so a&b'c"d comes back as
    // a&amp;b&#39;c&#34;d.
    const std::pair<std::string, std::string> cases[] = {
        {"/swagger/no-such-file", "Cannot GET /swagger/no-such-file"},
        {"/swagger/swagger-ui.css.map", "Cannot GET /swagger/swagger-ui.css.map"},
        {"/swagger/index.html/more", "Cannot GET /swagger/index.html/more"},
        {"/swagger/../CMakeLists.txt", "Cannot GET /swagger/../CMakeLists.txt"},
        {"/swagger/%2e%2e%2fCMakeLists.txt", "Cannot GET /swagger/%2e%2e%2fCMakeLists.txt"},
        {"/swagger/a&b'c\"d", "Cannot GET /swagger/a&amp;b&#39;c&#34;d"},
    };
    for (const auto& [target, message] : cases) {
        const HttpResponse r = c.Get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.Header("content-type"), "application/json") << target;
        const json::value v = r.Json();
        // A braced list whose elements are all pairs starting with a string becomes a JSON object.
        // Both sides are serialized so that the key order success, code, messages is checked too;
        // comparing the values directly would ignore it.
        EXPECT_EQ(json::serialize(v), json::serialize(json::value{{"success", false},
                                                                  {"code", 404},
                                                                  {"messages", json::array{json::value(message)}}}))
            << target;
    }
    // Other methods on the route are not allowed.
    EXPECT_EQ(c.Send("POST", "/swagger/doc.json").status, 405);
}

TEST_F(SwaggerTest, ViewerPageAndEveryFileItLoads) {
    HttpClient c(Port());
    const HttpResponse page = c.Get("/swagger/index.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), "text/html");
    EXPECT_NE(page.body.find("<title>Swagger UI</title>"), std::string::npos);
    // These are looked up as literal text in the page's script, so the spacing and the quotes
    // count as well as the values.
    for (const std::string setting :
         {R"(url: "/swagger/doc.json")", R"(layout: "StandaloneLayout")", "deepLinking: true", R"(docExpansion: "list")",
          R"(defaultModelRendering: "example")", "defaultModelsExpandDepth: 1", "validatorUrl: null"})
        EXPECT_NE(page.body.find(setting), std::string::npos) << setting;

    // Every reference is either a file served beside the page or the web font.
    const std::map<std::string, std::string> types = {{".css", "text/css; charset=utf-8"},
                                                      {".js", "text/javascript; charset=utf-8"},
                                                      {".png", "image/png"}};
    // The raw string needs its own delimiter "re" because the pattern contains )" and would end
    // early without it. The one capture group is the address between the double quotes.
    const std::regex ref(R"re((?:src|href)="([^"]*)")re");
    std::set<std::string> local;
    int outside = 0;
    // The iterator refers to both `page.body` and `ref` while it runs, so the two have to be named
    // objects that outlive the loop.
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), ref); it != std::sregex_iterator(); ++it) {
        const std::string url = (*it)[1];
        if (url.rfind("https://fonts.googleapis.com/", 0) == 0) {
            ++outside;
            continue;
        }
        ASSERT_EQ(url.rfind("./", 0), 0u) << "not a relative name: " << url;
        // Drops the leading "./", so "./swagger-ui.css" is kept as "swagger-ui.css". The set also
        // merges repeated references and sorts them, which makes the comparison below independent
        // of their order in the page.
        local.insert(url.substr(2));
    }
    EXPECT_EQ(outside, 1);
    EXPECT_EQ(local, (std::set<std::string>{"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                                            "favicon-16x16.png", "favicon-32x32.png"}));
    for (const std::string& name : local) {
        const HttpResponse r = c.Get("/swagger/" + name);
        EXPECT_EQ(r.status, 200) << name;
        // The type is chosen by the text from the last dot on: "favicon-16x16.png" gives ".png". A
        // name with an extension outside the table makes at() throw.
        EXPECT_EQ(r.Header("content-type"), types.at(name.substr(name.rfind('.')))) << name;
        // Byte for byte the file of the installed package.
        std::ifstream in(std::string(kSwaggerUiDir) + "/" + name, std::ios::binary);
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened also reads as empty, so this catches a wrong package
        // directory before the contents are compared.
        ASSERT_FALSE(want.empty()) << name;
        // EXPECT_TRUE with a message of its own prints only the two sizes; EXPECT_EQ would put
        // both files into the test output.
        EXPECT_TRUE(r.body == want) << name << ": " << r.body.size() << " bytes served, " << want.size() << " in the package";
    }
}

TEST_F(SwaggerTest, HeadAnswersWithoutBody) {
    HttpClient c(Port());
    const HttpResponse head = c.Send("HEAD", "/swagger/doc.json");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The length must be that of the body a GET would return, although none is sent.
    EXPECT_EQ(head.Header("content-length"), std::to_string(DocResponse().body.size()));
    EXPECT_EQ(c.Get("/swagger/doc.json").body, DocResponse().body);
}

// ---- the template filler ---------------------------------------------------

TEST(SwaggerTemplate, RegisteredRecord) {
    using docs::swagger::SwaggerInfo;
    EXPECT_EQ(SwaggerInfo.InfoInstanceName, "swagger");
    EXPECT_EQ(SwaggerInfo.LeftDelim, "{{");
    EXPECT_EQ(SwaggerInfo.RightDelim, "}}");
    EXPECT_TRUE(SwaggerInfo.Schemes.empty());
    EXPECT_EQ(SwaggerInfo.SwaggerTemplate, docs::swagger::DocTemplate());
    // The six placeholders.
    for (const std::string p : {"{{ marshal .Schemes }}", "\"{{escape .Description}}\"", "\"{{.Title}}\"",
                                "\"{{.Version}}\"", "\"{{.Host}}\"", "\"{{.BasePath}}\""})
        EXPECT_NE(SwaggerInfo.SwaggerTemplate.find(p), std::string::npos) << p;
    // An unknown name gives an empty optional, which differs from a registered record whose
    // template cannot be filled: that one still yields text, as FailedFillServesTheRawTemplate
    // shows.
    EXPECT_FALSE(docs::swagger::ReadDoc("no-such-instance").has_value());
}

TEST(SwaggerTemplate, FilledValuesSurviveAsJson) {
    docs::swagger::DocInfo info;
    info.Title = "Portal <API>";
    info.Version = "1.0";
    info.Host = "localhost:8080";
    info.BasePath = "/";
    info.Schemes = {"http", "https"};
    // Newline, tab, double quote and backslash all have to be escaped inside a JSON string, so a
    // filler that copied the text as it is would break the parse below.
    info.Description = "line one\nline two\t\"quoted\" back\\slash";
    info.LeftDelim = "{{";
    info.RightDelim = "}}";
    // `escape` stands between quotes in the template and supplies only the inner text, while
    // `marshal` stands alone and writes a complete JSON value, quotes or brackets included. "{{
    // .Version }}" checks that blanks inside the delimiters are accepted.
    info.SwaggerTemplate =
        R"({"schemes": {{ marshal .Schemes }}, "d": "{{escape .Description}}", "t": "{{.Title}}", )"
        R"("v": "{{ .Version }}", "h": "{{.Host}}", "b": "{{.BasePath}}", "m": {{marshal .Description}}})";
    auto [text, err] = docs::swagger::FillTemplate(info);
    ASSERT_FALSE(err) << err.Text();
    const json::object o = json::parse(text).as_object();
    EXPECT_EQ(json::serialize(o.at("schemes")), R"(["http","https"])");
    // Comparing after parsing checks the round trip: the escapes written by the filler must turn
    // back into the original characters, by way of `escape` here and of `marshal` in the next
    // line.
    EXPECT_EQ(Str(o.at("d")), info.Description);
    EXPECT_EQ(Str(o.at("m")), info.Description);
    // The angle brackets show that a plain field is not HTML-escaped: "&lt;" would survive the
    // JSON parse and make the title differ.
    EXPECT_EQ(Str(o.at("t")), info.Title);
    EXPECT_EQ(Str(o.at("v")), "1.0");
    EXPECT_EQ(Str(o.at("h")), "localhost:8080");
    EXPECT_EQ(Str(o.at("b")), "/");

    // Other delimiters.
    info.LeftDelim = "<%";
    info.RightDelim = "%>";
    // With the new delimiters "{{.Title}}" is ordinary text and has to come through untouched;
    // only the <% %> part is replaced.
    info.SwaggerTemplate = "{{.Title}} <%.Version%>";
    EXPECT_EQ(docs::swagger::FillTemplate(info).first, "{{.Title}} 1.0");
}

TEST(SwaggerTemplate, FailedFillServesTheRawTemplate) {
    // One template for each way a fill can fail: an unknown field, an unknown function, an action
    // that is not closed, a list given to a function that takes text, and an empty action.
    const std::string broken[] = {
        R"({"t": "{{.NoSuchField}}"})",  R"({"t": "{{upper .Title}}"})", R"({"t": "{{.Title"})",
        R"({"t": "{{escape .Schemes}}"})", R"({"t": "{{}}"})",
    };
    static std::vector<docs::swagger::DocInfo> infos;  // registered records must outlive the registry's use
    // Register is given the address of an element, so the vector must not move its elements while
    // the loop adds more. Reserving room for all five beforehand prevents a reallocation.
    infos.reserve(std::size(broken));
    for (const std::string& t : broken) {
        docs::swagger::DocInfo& info = infos.emplace_back();
        info.Title = "T";
        info.LeftDelim = "{{";
        info.RightDelim = "}}";
        info.SwaggerTemplate = t;
        EXPECT_TRUE(docs::swagger::FillTemplate(info).second) << t;
        // The size is read after the element was added, so the first name is "broken-1". Each
        // template gets a name of its own, and ReadDoc below looks up exactly the record just
        // registered.
        const std::string name = "broken-" + std::to_string(infos.size());
        docs::swagger::Register(name, &info);
        // The optional equals the string only if it holds a value, so this checks both that a
        // document is returned despite the failed fill and that it is the template unchanged.
        EXPECT_EQ(docs::swagger::ReadDoc(name), t);
    }
}
