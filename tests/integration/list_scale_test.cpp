// Lists whose cost does not grow with the table: continuation pages read by
// index ranges, whole lists written as their rows arrive (the counts are in
// counts_test.cpp).
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace testing_support;

// ---- continuation ----------------------------------------------------------

namespace {

class ListAfter : public WithMigratedService<ListAfter> {
protected:
    static void SetUpTestSuite() {
        WithMigratedService::SetUpTestSuite();
        if (!Running()) return;
        // Ties, NULLs (written by others: the service writes none) and odd text.
        PgExec(Dsn(), R"(INSERT INTO cities (city_name, prov_id)
            SELECT CASE WHEN i % 11 = 0 THEN NULL WHEN i % 7 = 0 THEN 'Ä "q" \ ' || i ELSE 'city ' || (i % 13) END,
                   CASE WHEN i % 9 = 0 THEN NULL ELSE i % 5 END
            FROM generate_series(1, 230) i)");
        PgExec(Dsn(), R"(INSERT INTO articles (title, is_publish, published_at, created_at)
            SELECT 't' || i, i % 2 = 0, CASE WHEN i % 17 = 0 THEN NULL ELSE '2024-01-01'::timestamp + (i % 23) * interval '1 hour 0.000123 seconds' END,
                   now() - i * interval '1 second'
            FROM generate_series(1, 180) i)");
        // Times the database holds beyond the years 0000-9999, and its
        // infinities (written by others: the service writes none of them).
        PgExec(Dsn(), R"(INSERT INTO articles (title, is_publish, published_at, created_at) VALUES
            ('end', true, 'infinity', 'infinity'), ('start', true, '-infinity', '-infinity'),
            ('last', true, '294276-12-31 23:59:59.999999', '294276-12-31 23:59:59.999999+00'),
            ('first', true, '4714-11-24 00:00:00 BC', '4714-11-24 00:00:00+00 BC'),
            ('ides', true, '0044-03-15 12:00:00.25 BC', '0044-03-15 12:00:00.25+00 BC'),
            ('far', true, '10000-01-01 00:00:00', '10000-01-01 00:00:00+00'))");
    }

    // The ids of the rows of a list read in one piece, then walking it with
    // continuations of `limit` rows.
    static std::pair<std::string, std::string> WholeAndWalked(const std::string& query, int limit) {
        HttpClient c(Port());
        const auto ids = [](const boost::json::value& v, std::string& out) {
            if (!v.at("data").is_array()) return;
            for (const auto& row : v.at("data").as_array()) out += std::to_string(row.at("id").to_number<int64_t>()) + ",";
        };
        std::string whole, walked;
        const auto all = c.Get(query + "&limit=-1");
        EXPECT_EQ(all.status, 200) << all.body;
        ids(all.Json(), whole);
        std::string after;
        for (int pages = 0; pages < 1000; ++pages) {
            const auto r = c.Get(query + "&limit=" + std::to_string(limit) + "&after=" + after);
            EXPECT_EQ(r.status, 200) << r.body;
            if (r.status != 200) break;
            const auto v = r.Json();
            ids(v, walked);
            const auto& meta = v.at("meta").as_object();
            if (!meta.contains("next_after")) break;
            after = std::string(meta.at("next_after").as_string());
        }
        return {whole, walked};
    }
};

}  // namespace

TEST_F(ListAfter, WalkingAListGivesEveryRowOnceInItsOrder) {
    for (const char* query : {"/cities?x=1", "/cities?sort=-id", "/cities?sort=city_name", "/cities?sort=-city_name",
                              "/cities?sort=prov_id,-city_name", "/cities?sort=-prov_id,city_name&filter[prov_id][ne]=2",
                              "/articles?filter[is_publish]=true&sort=-published_at",
                              "/articles?sort=published_at,-created_at", "/articles?sort=-is_publish,title",
                              "/articles?sort=-created_at", "/articles?sort=created_at&filter[created_at][ne]=infinity"}) {
        for (int limit : {1, 7, 50}) {
            SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
            const auto [whole, walked] = WholeAndWalked(query, limit);
            EXPECT_FALSE(whole.empty());
            EXPECT_EQ(walked, whole);
        }
    }
}

// Each time a list writes reads back as a filter's value (and so as a
// continuation's): the row it came from is found again.
TEST_F(ListAfter, TimesBeyondFourDigitYearsAreWrittenAndReadBack) {
    HttpClient c(Port());
    const struct {
        const char* title;
        const char* published_at;
    } cases[] = {
        {"end", "infinity"},
        {"start", "-infinity"},
        {"last", "294276-12-31T23:59:59.999999Z"},
        {"first", "-4713-11-24T00:00:00Z"},
        {"ides", "-0043-03-15T12:00:00.25Z"},
        {"far", "10000-01-01T00:00:00Z"},
        {"t1", "2024-01-01T01:00:00.000123Z"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.title);
        const auto r = c.Get(std::string("/articles?filter[title]=") + k.title);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto v = r.Json();
        const auto& row = v.at("data").as_array().at(0).as_object();
        EXPECT_EQ(row.at("published_at").as_string(), k.published_at);
        const std::string id = std::to_string(row.at("id").to_number<int64_t>());
        for (const char* column : {"published_at", "created_at"}) {
            std::string text(row.at(column).as_string());
            if (const size_t plus = text.find('+'); plus != std::string::npos) text.replace(plus, 1, "%2B");  // a zone east
            const auto found =
                c.Get("/articles?limit=-1&filter[title]=" + std::string(k.title) + "&filter[" + column + "]=" + text);
            ASSERT_EQ(found.status, 200) << column << " " << text << ": " << found.body;
            EXPECT_NE(found.body.find("\"id\":" + id + ","), std::string::npos) << column << " " << text;
        }
    }
}

TEST_F(ListAfter, TheMetaOfAContinuedPageAndWhatIsRefused) {
    HttpClient c(Port());
    // The first page of a walk; a page with nothing after it says so by leaving next_after out.
    auto first = c.Get("/cities?limit=2&after=");
    ASSERT_EQ(first.status, 200);
    const auto meta = first.Json().at("meta").as_object();
    EXPECT_EQ(meta.at("limit").to_number<int>(), 2);
    EXPECT_EQ(meta.size(), 2u) << first.body;  // limit and next_after: no count, no pages
    const auto last = c.Get("/cities?sort=-id&limit=5&after=" + std::string(meta.at("next_after").as_string()));
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(c.Get("/cities?limit=0&after=").body,
              R"({"success":false,"code":200,"messages":["Cities list successfully retrieved"],"data":null,"meta":{}})");

    struct Case {
        const char* target;
        const char* message;
    } cases[] = {
        {"/cities?after=!!!", "after: not a continuation of this list"},
        {"/cities?after=WzFd", "after: not a continuation of this list"},                  // [1]: not text
        {"/cities?after=WyIxIiwiMiJd", "after: not a continuation of this list"},          // ["1","2"]: two terms, one wanted
        {"/cities?after=WyJ4Il0", "after: not a continuation of this list"},               // ["x"]: not an id
        {"/cities?after=W251bGxd", "after: not a continuation of this list"},              // [null]: the id is never NULL
        {"/cities?sort=city_name&after=WyJcdTAwMDAiLCIxIl0", "after: not a continuation of this list"},  // a NUL
        {"/cities?after=&after=", "after: given more than once"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        const auto r = c.Get(k.target);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, std::string(R"({"success":false,"code":400,"messages":[")") + k.message + "\"]}");
    }
}

// ---- whole lists -------------------------------------------------------------

namespace {

class ListWhole : public WithMigratedService<ListWhole> {
protected:
    static void SetUpTestSuite() {
        WithMigratedService::SetUpTestSuite();
        if (!Running()) return;
        // About 1.2 MB of JSON: longer than what is sent whole.
        PgExec(Dsn(), "INSERT INTO cities (city_name, prov_id) SELECT 'a city called ' || md5(i::text), i FROM generate_series(1, 20000) i");
    }
};

// The data and meta of a list answered in one piece (a page as large as the table).
std::string Expected(HttpClient& c, const std::string& filter, const std::string& meta) {
    const auto page = c.Get("/cities?limit=100000" + filter);
    const std::string body = page.body;
    return body.substr(0, body.rfind(",\"meta\":")) + ",\"meta\":" + meta + "}";
}

}  // namespace

TEST_F(ListWhole, AWholeListIsWrittenAsItsRowsComeWithTheSameBytes) {
    HttpClient c(Port());
    const auto r = c.Get("/cities?limit=-1");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.body, Expected(c, "", R"({"limit":-1,"page":1,"next_page":2,"previous_page":1,"count":20000,"total_page":-20000})"));
    // With a filter and a page (a negative limit's offset: the rows after the first 100), and continued.
    const auto f = c.Get("/cities?limit=-1&page=-99&filter[prov_id][gt]=10").Json();
    EXPECT_EQ(f.at("data").as_array().size(), 19890u);
    EXPECT_EQ(f.at("data").as_array()[0].at("id").to_number<int64_t>(), 111);
    EXPECT_EQ(f.at("meta").at("count").to_number<int64_t>(), 19990);
    const auto continued = c.Get("/cities?limit=-1&after=WyIxMCJd");  // after id 10
    ASSERT_EQ(continued.status, 200);
    EXPECT_EQ(continued.Json().at("data").as_array().size(), 19990u);
    EXPECT_EQ(continued.Json().at("meta"), boost::json::parse(R"({"limit":-1})"));
    // Short lists are answered whole, as before.
    const auto few = c.Get("/cities?limit=-1&filter[id][lt]=4");
    EXPECT_EQ(few.Header("content-length"), std::to_string(few.body.size()));
    // HEAD reads nothing it would not send; the connection goes on serving.
    const auto head = c.Send("HEAD", "/cities?limit=-1");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(c.Get("/cities/1").status, 200);
}

// Shaped rows (some columns, an embedded relation) stream the same way, with
// the bytes of the same page answered whole.
TEST_F(ListWhole, AWholeListOfShapedRowsIsWrittenAsItsRowsCome) {
    HttpClient c(Port());
    const std::string shape = "&fields=city_name,id&embed=province,districts";
    const auto r = c.Get("/cities?limit=-1" + shape);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.body, Expected(c, shape, R"({"limit":-1,"page":1,"next_page":2,"previous_page":1,"count":20000,"total_page":-20000})"));
    EXPECT_NE(r.body.find(R"({"id":1,"city_name":"a city called c4ca4238a0b923820dcc509a6f75849b","province":null,"districts":[]})"),
              std::string::npos);
}

TEST(ListWholeCompressed, AStreamedListIsCompressedAsItGoes) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    config::Config cfg = TestConfig(dsn);
    cfg.Middleware.Compress.Enable = true;
    InProcess svc(cfg, {"-migrate"});
    PgExec(dsn, "INSERT INTO cities (city_name, prov_id) SELECT 'c' || i, i FROM generate_series(1, 20000) i");
    HttpClient c(svc.Port());
    const auto plain = c.Get("/cities?limit=-1");
    const auto packed = c.Send("GET", "/cities?limit=-1", "", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Header("content-encoding"), "gzip");
    EXPECT_LT(packed.body.size(), plain.body.size() / 3);
    EXPECT_EQ(Inflate(packed.body, true, plain.body.size() + 1), plain.body);
    // An answer built whole but long enough to be compressed off the worker.
    const auto page = c.Get("/cities?limit=3000");
    const auto page_packed = c.Send("GET", "/cities?limit=3000", "", {{"Accept-Encoding", "gzip"}});
    ASSERT_GT(page.body.size(), 64u * 1024);
    EXPECT_EQ(Inflate(page_packed.body, true, page.body.size() + 1), page.body);
}
