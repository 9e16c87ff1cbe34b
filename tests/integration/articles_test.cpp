// The resource pattern in depth, on articles: paging, reading bodies by
// content type, and the update rules.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// No field here is false, zero or empty, because validation treats such values as missing: a
// share_count of 0 is answered with 422. The +07:00 offset on published_at lets
// StoresTimesAsDocumented tell a kept clock time from one converted to UTC.
const char* kArticle =
    R"({"title":"T","slug":"s","description":"d","html_description":"<p>h</p>","type_id":1,"tags":"t",)"
    R"("thumbnail_path":"tp","thumbnail_url":"tu","page_url":"pu","created_by_id":1,"share_count":2,)"
    R"("view_count":3,"download_count":4,"status_id":1,"is_publish":true,"published_at":"2024-03-07T10:00:00+07:00",)"
    R"("is_active":true})";

// Parses anew on each call, so a caller can change fields of its copy without affecting later
// ones.
boost::json::object Article() { return boost::json::parse(kArticle).as_object(); }

class Articles : public ::testing::Test {
protected:
    // Runs before each test, and the order matters: the service needs the database's connection
    // string and the client needs the port the service ended up on. The -migrate argument is what
    // puts the articles table in the new database.
    void SetUp() override {
        REQUIRE_PG();
        dsn_ = CreateDatabase();
        svc_ = std::make_unique<InProcess>(TestConfig(dsn_), std::vector<std::string>{"-migrate"});
        client_ = std::make_unique<HttpClient>(svc_->Port());
    }
    HttpClient& c() { return *client_; }
    // Rows go in through the API, titled "row 0" to "row n-1". A failed ASSERT_EQ leaves only this
    // helper, not the calling test, which then goes on with fewer rows.
    void Insert(int n) {
        for (int i = 0; i < n; ++i) {
            auto a = Article();
            a["title"] = "row " + std::to_string(i);
            ASSERT_EQ(c().Json("POST", "/articles", boost::json::serialize(a)).status, 200);
        }
    }
    // Members are destroyed in reverse order, so the client goes before the service it talks to.
    std::string dsn_;
    std::unique_ptr<InProcess> svc_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace

TEST_F(Articles, ListsPageByPage) {
    Insert(25);
    // With 25 rows and a limit of 10 there are 3 pages. next_page is page + 1 except on the last
    // page, where it stays (3 gives 3), while page 5 still gives 6. previous_page is page - 1 only
    // above page 1. Unreadable values and page 0 fall back to the defaults, and the first of two
    // limits wins. A limit of -1 returns every row, with 25 / -1 = -25 pages; a limit of 0 returns
    // none and drops limit and total_page from the meta.
    struct Case {
        const char* query;
        size_t rows;
        const char* meta;
    } cases[] = {
        {"", 10, R"({"limit":10,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":3})"},
        {"?limit=10&page=3", 5, R"({"limit":10,"page":3,"next_page":3,"previous_page":2,"count":25,"total_page":3})"},
        {"?limit=10&page=5", 0, R"({"limit":10,"page":5,"next_page":6,"previous_page":4,"count":25,"total_page":3})"},
        {"?page=0", 10, R"({"limit":10,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":3})"},
        {"?limit=abc&page=abc", 10, R"({"limit":10,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":3})"},
        {"?limit=5&limit=20", 5, R"({"limit":5,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":5})"},
        {"?limit=-1", 25, R"({"limit":-1,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":-25})"},
        {"?page=-3", 10, R"({"limit":10,"page":-3,"next_page":-2,"previous_page":-3,"count":25,"total_page":3})"},
        {"?limit=0", 0, R"({"page":1,"next_page":2,"previous_page":1,"count":25})"},
        {"?limit=2147483647&page=2147483647", 25,
         R"({"limit":2147483647,"page":2147483647,"next_page":-2147483648,"previous_page":2147483646,"count":25,"total_page":1})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto r = c().Get(std::string("/articles") + k.query);
        ASSERT_EQ(r.status, 200) << r.body;
        auto v = r.Json();
        // A page without rows has null as its data, not an empty array, and as_array would throw
        // on it.
        if (k.rows == 0) {
            EXPECT_TRUE(v.at("data").is_null());
        } else {
            EXPECT_EQ(v.at("data").as_array().size(), k.rows);
        }
        // Comparing the serialized text also fixes the order of the keys and which of them are
        // left out.
        EXPECT_EQ(boost::json::serialize(v.at("meta")), k.meta);
    }
    // Page 3 holds rows 20..24 of the table's own order.
    auto page3 = c().Get("/articles?limit=10&page=3").Json().at("data").as_array();
    // The offset is (3 - 1) * 10 = 20 and titles count from 0, so the page starts at "row 20".
    EXPECT_EQ(page3.at(0).at("title"), "row 20");
}

TEST_F(Articles, ReadsBodiesByContentType) {
    // A null message means only the status is checked. The statuses follow the stage that fails:
    // 422 when no reader fits the content type, 500 when the reader cannot decode the body
    // (2147483648 is one past the largest 32-bit signed integer), and 422 again when a decoded
    // record fails validation.
    struct Case {
        const char* type;
        std::string body;
        int status;
        const char* message;
    } cases[] = {
        {"text/plain", kArticle, 422, "Unprocessable Entity"},
        {"", kArticle, 422, "Unprocessable Entity"},
        {"application/json; charset=utf-8", kArticle, 200, "Articles successfully created"},
        {"application/vnd.api+json", kArticle, 200, "Articles successfully created"},
        {"application/json", "{", 500, "json: unexpected end of JSON input"},
        {"application/json", "", 500, "json: unexpected end of JSON input"},
        {"application/json", R"({"is_active":false})", 422, nullptr},
        {"application/json", R"({"type_id":2147483648})", 500, nullptr},
        {"application/json", R"({"published_at":"2024-03-07"})", 500, nullptr},
        {"application/x-www-form-urlencoded",
         "title=T&slug=s&description=d&htmldescription=h&typeid=1&tags=t&thumbnailpath=p&thumbnailurl=u&pageurl=p&"
         "createdbyid=1&sharecount=1&viewcount=1&downloadcount=1&statusid=1&ispublish=true&"
         "publishedat=2024-03-07T10:00:00Z&isactive=true",
         200, "Articles successfully created"},
        {"application/x-www-form-urlencoded", "typeid=x", 500, nullptr},
        {"application/xml",
         "<a><Title>T</Title><Slug>s</Slug><Description>d</Description><HtmlDescription>h</HtmlDescription>"
         "<TypeId>1</TypeId><Tags>t</Tags><ThumbnailPath>p</ThumbnailPath><ThumbnailUrl>u</ThumbnailUrl>"
         "<PageUrl>p</PageUrl><CreatedById>1</CreatedById><ShareCount>1</ShareCount><ViewCount>1</ViewCount>"
         "<DownloadCount>1</DownloadCount><StatusId>1</StatusId><IsPublish>true</IsPublish>"
         "<PublishedAt>2024-03-07T10:00:00Z</PublishedAt><IsActive>true</IsActive></a>",
         200, "Articles successfully created"},
        {"text/xml", "<a><Title>", 500, nullptr},
        {"application/xml", "<!DOCTYPE a [<!ENTITY t \"T\">]><a><Title>&t;</Title></a>", 500,
         "failed to unmarshal: XML syntax error on offset 0: document type declarations are not accepted"},
    };
    // Counts the accepted bodies, to be compared with the table at the end: a refused body that
    // still left a row would make the two differ.
    int stored = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.type) + " " + k.body.substr(0, 30));
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty type stands for a request to which the test adds no Content-Type header.
        if (*k.type) headers.emplace_back("Content-Type", k.type);
        auto r = c().Send("POST", "/articles", k.body, headers);
        EXPECT_EQ(r.status, k.status) << r.body;
        if (k.message) {
            EXPECT_EQ(Message(r), k.message);
        }
        if (k.status == 200) ++stored;
    }
    // A form body labelled as XML must fail as XML: the declared type picks the reader, not the
    // look of the content. Only the start of the message is compared, which leaves the syntax
    // error's wording open.
    auto form = c().Send("POST", "/articles", "title=x", {{"Content-Type", "application/xml"}});
    EXPECT_EQ(Message(form).rfind("failed to unmarshal: ", 0), 0u) << form.body;
    EXPECT_EQ(PgValue(dsn_, "SELECT count(*) FROM articles"), std::to_string(stored));
}

TEST_F(Articles, ValidationNamesTheFailingFieldsOnly) {
    // Each case replaces one field of a valid article with its type's zero value or null, so
    // exactly one rule can fail.
    struct Case {
        const char* key;
        boost::json::value value;
        const char* field;
    } cases[] = {
        {"is_active", false, "IsActive"},
        {"share_count", 0, "ShareCount"},
        {"published_at", nullptr, "PublishedAt"},
        {"title", "", "Title"},
    };
    for (const auto& k : cases) {
        // Starting from a fresh article keeps the previous case's bad field out of this one.
        auto a = Article();
        a[k.key] = k.value;
        auto r = c().Json("POST", "/articles", boost::json::serialize(a));
        EXPECT_EQ(r.status, 422);
        // The message is itself JSON text, such as {"IsActive":"IsActive is a required field"}.
        // Comparing it whole proves that no other field is named.
        EXPECT_EQ(Message(r), std::string(R"({")") + k.field + R"(":")" + k.field + R"( is a required field"})");
    }
    EXPECT_EQ(PgValue(dsn_, "SELECT count(*) FROM articles"), "0");
}

TEST_F(Articles, StoresTimesAsDocumented) {
    Insert(1);
    // Comparing the two columns in SQL shows that a new row gets one and the same instant for
    // both.
    auto rows = PgQuery(dsn_, "SELECT published_at::text, created_at = updated_at FROM articles");
    EXPECT_EQ(*rows[0][0], "2024-03-07 10:00:00");  // clock time kept, offset dropped
    EXPECT_EQ(*rows[0][1], "t");
    auto a = c().Get("/articles/1").Json().at("data");
    EXPECT_EQ(a.at("published_at"), "2024-03-07T10:00:00Z");
    // In this ordinary literal the escapes are plain '<' and '>', so the decoded value is
    // compared. The raw literal on the next check keeps its backslashes and looks for the escaped
    // form in the bytes of the answer.
    EXPECT_EQ(a.at("html_description"), "\u003cp\u003eh\u003c/p\u003e");
    EXPECT_NE(c().Get("/articles/1").body.find(R"("html_description":"\u003cp\u003eh\u003c/p\u003e")"), std::string::npos);
}

// The steps build on each other: `a` keeps its changes from one request to the next, and the row
// that starts as id 7 ends as id 9.
TEST_F(Articles, UpdateRules) {
    Insert(1);
    // The old dates make a kept created_at easy to tell from one set anew by the update.
    PgExec(dsn_, "INSERT INTO articles (id, title, created_at, updated_at) VALUES (7, 'seven', '2020-01-01', '2020-01-01')");
    PgExec(dsn_, "INSERT INTO articles (id, title) VALUES (8, 'eight')");

    // Same id: every field rewritten, updated_at from the service's clock.
    auto a = Article();
    a["id"] = 7;
    a["title"] = "seven b";
    ASSERT_EQ(c().Json("PUT", "/articles/7", boost::json::serialize(a)).status, 200);
    // The body had no created_at, so the stored 2020 date must survive. updated_at is only
    // required to be under a minute old, since its exact value depends on when the test runs.
    auto row = PgQuery(dsn_, "SELECT title, created_at::date::text, updated_at > now() - interval '1 minute' FROM articles WHERE id = 7");
    EXPECT_EQ(*row[0][0], "seven b");
    EXPECT_EQ(*row[0][1], "2020-01-01");
    EXPECT_EQ(*row[0][2], "t");

    // created_at in the body is written; updated_at in the body is not.
    a["created_at"] = "2019-05-05T00:00:00Z";
    a["updated_at"] = "2001-01-01T00:00:00Z";
    ASSERT_EQ(c().Json("PUT", "/articles/7", boost::json::serialize(a)).status, 200);
    row = PgQuery(dsn_, "SELECT created_at::date::text, updated_at::date::text FROM articles WHERE id = 7");
    EXPECT_EQ(*row[0][0], "2019-05-05");
    // Today's date varies, so the check is only that the body's 2001 date was not stored.
    EXPECT_NE(*row[0][1], "2001-01-01");

    // A body id taken by another row: refused, both rows unchanged.
    a["id"] = 8;
    auto dup = c().Json("PUT", "/articles/7", boost::json::serialize(a));
    EXPECT_EQ(dup.status, 500);
    // The refusal comes from the database's unique key and reaches the client as its message, with
    // status 500 rather than a conflict status.
    EXPECT_NE(Message(dup).find("duplicate key"), std::string::npos) << dup.body;
    EXPECT_EQ(PgValue(dsn_, "SELECT title FROM articles WHERE id = 8"), "eight");
    EXPECT_EQ(PgValue(dsn_, "SELECT title FROM articles WHERE id = 7"), "seven b");

    // A free body id renumbers the row.
    a["id"] = 9;
    ASSERT_EQ(c().Json("PUT", "/articles/7", boost::json::serialize(a)).status, 200);
    EXPECT_EQ(PgValue(dsn_, "SELECT count(*) FROM articles WHERE id = 7"), "0");
    EXPECT_EQ(PgValue(dsn_, "SELECT title FROM articles WHERE id = 9"), "seven b");

    // A path id without a row changes nothing and succeeds.
    a["id"] = 55;
    EXPECT_EQ(c().Json("PUT", "/articles/55", boost::json::serialize(a)).status, 200);
    // The three rows are ids 1, 8 and 9; an update that inserted a missing row would make it four.
    EXPECT_EQ(PgValue(dsn_, "SELECT count(*) FROM articles"), "3");

    // A malformed path id wins over a malformed body.
    EXPECT_EQ(Message(c().Json("PUT", "/articles/x", "{")), "strconv.ParseUint: parsing \"x\": invalid syntax");
}

TEST_F(Articles, WithoutTheDatabaseEveryOperationAnswers500) {
    // Only the table goes, after start-up; the database itself stays reachable, so the failure
    // comes from the queries.
    PgExec(dsn_, "DROP TABLE articles");
    for (const char* target : {"/articles", "/articles/1"}) {
        auto r = c().Get(target);
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(Message(r).find("relation \"articles\" does not exist"), std::string::npos) << r.body;
    }
    // The body is a valid article, so the 500 cannot come from decoding it, and a validation
    // failure would be 422.
    EXPECT_EQ(c().Json("POST", "/articles", kArticle).status, 500);
    // The service must outlive the failed queries and still answer a route that does not need the
    // table.
    EXPECT_EQ(c().Get("/ping").status, 200);
}
