// A page in one request: related rows embedded by their relations, chosen
// columns, filters through relations and full-text search, on a small
// portal: its embedded rows against their own answers, its counts against
// the database's own count of the same condition.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace testing_support;
namespace json = boost::json;

namespace {

class Pages : public WithMigratedService<Pages> {
protected:
    static constexpr int kEmbedLimit = 2;

public:
    // What the suite's service runs with (WithMigratedService).
    static void Configure(config::Config& cfg) {
        cfg.Lists.EmbedLimit = kEmbedLimit;
        cfg.Caching.Enable = true;
    }

protected:
    static void SetUpTestSuite() {
        WithMigratedService::SetUpTestSuite();
        if (!Running()) return;
        PgExec(Dsn(), R"(
            INSERT INTO users (id, username, fullname, email) VALUES (1, 'adi', 'Adi Putra', 'adi@example.id'),
                (2, 'budi', 'Budi <Santoso>', 'budi@example.id');
            INSERT INTO article_categories (id, title, description, parent_id) VALUES (1, 'News', 'Berita', 0),
                (2, 'Flood', 'Banjir', 1), (3, 'Sport', 'Olahraga', 0);
            INSERT INTO articles (id, title, description, tags, html_description, created_by_id, is_publish, published_at)
            VALUES (1, 'Banjir di Jakarta', 'Hujan deras semalam', 'banjir,jakarta', '<p>Air <b>naik</b> di utara</p>', 1, true,
                    '2024-01-01 08:00'),
                   (2, 'Sepak bola', 'Liga', 'bola', '<p>gol di menit akhir</p>', 2, true, '2024-01-02 08:00'),
                   (3, 'Draft', 'belum', '', '', 99, false, '2024-01-03 08:00');
            INSERT INTO article_files (id, article_id, file_name) VALUES (3, 1, 'c.jpg'), (1, 1, 'a.jpg'), (2, 1, 'b.jpg'),
                (4, 2, 'd.jpg');
            INSERT INTO article_category_details (article_id, category_id) VALUES (1, 2), (1, 1), (2, 3), (1, 2);
            INSERT INTO provinces (id, prov_name) VALUES (1, 'Jawa Barat');
            INSERT INTO cities (id, city_name, prov_id) VALUES (1, 'Bandung', 1), (2, 'Bogor', 1), (3, 'Nowhere', 42);
            INSERT INTO districts (id, dis_nam, city_id) VALUES (1, 'Coblong', 1), (2, 'Sukajadi', 1))");
    }

    static HttpResponse Get(const std::string& target) {
        HttpClient c(Port());
        return c.Get(target);
    }

    // The text of an answer's "data", as its bytes stand.
    static std::string DataText(const HttpResponse& r) {
        const size_t at = r.body.find("\"data\":");
        if (at == std::string::npos) return {};
        const size_t meta = r.body.rfind(",\"meta\":");
        const size_t end = meta != std::string::npos && meta > at ? meta : r.body.size() - 1;
        return r.body.substr(at + 7, end - at - 7);
    }

    static std::vector<int64_t> Ids(const json::value& rows) {
        std::vector<int64_t> ids;
        if (rows.is_array())
            for (const auto& row : rows.as_array()) ids.push_back(row.at("id").to_number<int64_t>());
        return ids;
    }

    // The ids of every page of `target` (a list asking for "id"), continued
    // with each answer's next_after from the first; at most `pages` pages.
    static std::vector<int64_t> Walk(const std::string& target, int pages) {
        std::vector<int64_t> seen;
        std::string after;
        for (int i = 0; i < pages; ++i) {
            const HttpResponse r = Get(target + "&after=" + after);
            EXPECT_EQ(r.status, 200) << r.body;
            const json::value doc = r.Json();
            for (int64_t id : Ids(doc.at("data"))) seen.push_back(id);
            const json::object& meta = doc.at("meta").as_object();
            if (!meta.contains("next_after")) break;
            after = std::string(meta.at("next_after").as_string());
        }
        return seen;
    }

    static std::string Keys(const json::value& row) {
        std::string keys;
        for (const auto& [k, v] : row.as_object()) keys += (keys.empty() ? "" : ",") + std::string(k);
        return keys;
    }

};

}  // namespace

// Every embedded row is, byte for byte, what its own GET answers as data;
// to-one relations are an object or null, the others arrays by id.
TEST_F(Pages, EmbeddedRowsAreWrittenAsTheirOwnAnswersWriteThem) {
    struct Case {
        std::string target;
        std::string relation;
        std::string base;  // the base path of the relation's rows
    } cases[] = {
        {"/articles/1?embed=categories,files,created_by", "categories", "/article-categories"},
        {"/articles/1?embed=categories,files,created_by", "files", "/article-files"},
        {"/articles/1?embed=categories,files,created_by", "created_by", "/users"},
        {"/articles/2?embed=created_by", "created_by", "/users"},
        {"/cities/1?embed=province,districts", "province", "/provinces"},
        {"/cities/1?embed=province,districts", "districts", "/districts"},
        {"/districts/2?embed=city", "city", "/cities"},
        {"/article-categories/2?embed=parent,articles", "parent", "/article-categories"},
        {"/article-categories/2?embed=parent,articles", "articles", "/articles"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target + " " + k.relation);
        const HttpResponse r = Get(k.target);
        ASSERT_EQ(r.status, 200) << r.body;
        const json::value embedded = r.Json().at("data").at(k.relation);  // a copy
        std::vector<int64_t> ids;
        if (embedded.is_object()) {
            ids.push_back(embedded.at("id").to_number<int64_t>());
        } else {
            ASSERT_TRUE(embedded.is_array());
            ids = Ids(embedded);
            EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
            EXPECT_FALSE(ids.empty());
        }
        for (int64_t id : ids) {
            const HttpResponse own = Get(k.base + "/" + std::to_string(id));
            ASSERT_EQ(own.status, 200);
            EXPECT_NE(r.body.find(DataText(own)), std::string::npos) << DataText(own);
        }
    }
    // The embedded keys follow the row's own, in the order the resource declares its relations.
    const json::value article = Get("/articles/1?embed=categories,created_by,files").Json().at("data");
    EXPECT_TRUE(Keys(article).ends_with(",updated_at,created_by,files,categories")) << Keys(article);
}

TEST_F(Pages, ToOneNamingNoRowIsNullAndToManyIsCapped) {
    const json::value draft = Get("/articles/3?embed=created_by,files,categories").Json().at("data");
    EXPECT_TRUE(draft.at("created_by").is_null());
    EXPECT_EQ(json::serialize(draft.at("files")), "[]");
    EXPECT_EQ(json::serialize(draft.at("categories")), "[]");
    EXPECT_TRUE(Get("/cities/3?embed=province").Json().at("data").at("province").is_null());
    // Three files, two (the first by id) under the limit; a category linked twice counts once.
    const json::value first = Get("/articles/1?embed=files,categories").Json().at("data");
    EXPECT_EQ(Ids(first.at("files")), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(Ids(first.at("categories")), (std::vector<int64_t>{1, 2}));
    // On a list, each row has its own.
    const json::value list = Get("/articles?embed=files&fields=id").Json().at("data");
    EXPECT_EQ(json::serialize(list), R"([{"id":1,"files":[)" + json::serialize(first.at("files").at(0)) + "," +
                                         json::serialize(first.at("files").at(1)) + R"(]},{"id":2,"files":[)" +
                                         DataText(Get("/article-files/4")) + R"(]},{"id":3,"files":[]}])");
}

TEST_F(Pages, FieldsAndNestedEmbedsShapeTheRows) {
    const HttpResponse r = Get("/articles?filter[is_publish]=true&sort=-published_at&embed=categories.parent,created_by"
                               "&fields=title,id&fields[categories]=title,id&fields[categories.parent]=title"
                               "&fields[created_by]=username");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(DataText(r),
              R"([{"id":2,"title":"Sepak bola","created_by":{"username":"budi"},"categories":[{"id":3,"title":"Sport","parent":null}]},)"
              R"({"id":1,"title":"Banjir di Jakarta","created_by":{"username":"adi"},"categories":[{"id":1,"title":"News","parent":null},)"
              R"({"id":2,"title":"Flood","parent":{"title":"News"}}]}])");
    EXPECT_EQ(json::serialize(r.Json().at("meta")),
              R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":2,"total_page":1})");
    // A record too; text is escaped as everywhere.
    EXPECT_EQ(DataText(Get("/articles/2?fields=id&embed=created_by&fields[created_by]=fullname")),
              R"({"id":2,"created_by":{"fullname":"Budi \u003cSantoso\u003e"}})");
    // A whole list, a continued one.
    EXPECT_EQ(DataText(Get("/cities?limit=-1&fields=city_name&embed=districts&fields[districts]=id")),
              R"([{"city_name":"Bandung","districts":[{"id":1},{"id":2}]},{"city_name":"Bogor","districts":[]},)"
              R"({"city_name":"Nowhere","districts":[]}])");
    const HttpResponse page = Get("/cities?limit=2&after=&fields=city_name");
    EXPECT_EQ(DataText(page), R"([{"city_name":"Bandung"},{"city_name":"Bogor"}])");
    const std::string next(page.Json().at("meta").at("next_after").as_string());
    EXPECT_EQ(DataText(Get("/cities?limit=2&fields=city_name&after=" + next)), R"([{"city_name":"Nowhere"}])");
}

// Filters through relations pick the rows that have a related row for which
// they hold; their counts are the database's own count of that.
TEST_F(Pages, RelationFiltersPickAndCountExactly) {
    struct Case {
        std::string filter;
        std::string where;  // the same condition in SQL, on articles a
        std::vector<int64_t> ids;
    } cases[] = {
        {"filter[categories.id]=2",
         "a.id IN (SELECT d.article_id FROM article_category_details d JOIN article_categories c ON c.id = d.category_id "
         "WHERE c.id = 2)",
         {1}},
        {"filter[categories.title][in]=Sport,News", "a.id IN (SELECT article_id FROM article_category_details WHERE category_id IN (1, 3))",
         {1, 2}},
        {"filter[categories.id][gte]=1", "a.id IN (SELECT article_id FROM article_category_details)", {1, 2}},
        {"filter[files.file_name][contains]=D.JP", "a.id IN (SELECT article_id FROM article_files WHERE file_name ILIKE '%d.jp%')", {2}},
        {"filter[created_by.username]=adi", "a.created_by_id IN (SELECT id FROM users WHERE username = 'adi')", {1}},
        {"filter[created_by.id][gt]=0&filter[is_publish]=false", "a.created_by_id IN (SELECT id FROM users) AND NOT a.is_publish", {}},
        {"filter[categories.id]=99", "false", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.filter);
        const HttpResponse r = Get("/articles?" + k.filter + "&fields=id");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Ids(r.Json().at("data")), k.ids);
        const json::value doc = r.Json();
        const json::object& meta = doc.at("meta").as_object();
        const int64_t count = meta.contains("count") ? meta.at("count").to_number<int64_t>() : 0;
        EXPECT_EQ(std::to_string(count), PgValue(Dsn(), "SELECT count(*) FROM articles a WHERE " + k.where));
    }
    // A continued walk visits each row once, in the order of the whole list
    // (the rows naming the article, read from the given one on, either way).
    const struct {
        std::string filter;
        std::vector<int64_t> ids;
    } walks[] = {
        {"filter[categories.id][gte]=1", {1, 2}},
        {"filter[categories.id][gte]=1&sort=-id", {2, 1}},
        {"filter[files.file_name][contains]=.jpg", {1, 2}},
        {"filter[files.id][gte]=1&filter[is_publish]=true&sort=-id", {2, 1}},
        {"filter[created_by.id][gt]=0&sort=-id", {2, 1}},
    };
    for (const auto& w : walks) {
        SCOPED_TRACE(w.filter);
        EXPECT_EQ(Ids(Get("/articles?" + w.filter + "&fields=id&limit=-1").Json().at("data")), w.ids);
        EXPECT_EQ(Walk("/articles?" + w.filter + "&fields=id&limit=1", 5), w.ids);
    }
}

// A search finds the rows whose words match, best first, counted exactly,
// and follows every write to the searched columns.
TEST_F(Pages, SearchFindsRanksCountsAndFollowsWrites) {
    PgExec(Dsn(), "INSERT INTO magazines (id, title, description) SELECT g, 'Edisi ' || g, CASE WHEN g % 3 = 0 THEN "
                  "'laporan khusus banjir' ELSE 'laporan' END FROM generate_series(1, 20) g");
    // What the database itself finds for the same words, without the service's documents.
    const auto count = [&](const std::string& words) {
        return PgValue(Dsn(), "SELECT count(*) FROM magazines WHERE to_tsvector('simple', coalesce(title, '') || ' ' || "
                              "coalesce(description, '')) @@ websearch_to_tsquery('simple', '" + words + "')");
    };
    struct Case {
        std::string query;  // as the URL writes it
        std::string words;  // as SQL writes them
    } cases[] = {
        {"banjir", "banjir"},
        {"laporan%20khusus", "laporan khusus"},
        {"%22laporan%20khusus%22", "\"laporan khusus\""},
        {"laporan%20-banjir", "laporan -banjir"},
        {"edisi%2017%20or%20edisi%203", "edisi 17 or edisi 3"},
        {"tidak-ada", "tidak-ada"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query);
        const HttpResponse r = Get("/magazines?search=" + k.query + "&fields=id&limit=-1");
        ASSERT_EQ(r.status, 200) << r.body;
        const json::value doc = r.Json();
        const json::object& meta = doc.at("meta").as_object();
        const int64_t n = meta.contains("count") ? meta.at("count").to_number<int64_t>() : 0;
        EXPECT_EQ(std::to_string(n), count(k.words));
        EXPECT_EQ(std::to_string(Ids(r.Json().at("data")).size()), count(k.words));
    }
    // Best first: a title match outranks a description match.
    EXPECT_EQ(Ids(Get("/articles?search=banjir&fields=id").Json().at("data")), (std::vector<int64_t>{1}));
    EXPECT_EQ(Ids(Get("/magazines?search=edisi%203%20or%20khusus&fields=id&limit=1").Json().at("data")), (std::vector<int64_t>{3}));
    // Continued, every match once, in the order of the whole list.
    const std::vector<int64_t> whole = Ids(Get("/magazines?search=laporan%20or%20edisi&fields=id&limit=-1").Json().at("data"));
    ASSERT_EQ(whole.size(), 20u);
    EXPECT_EQ(Walk("/magazines?search=laporan%20or%20edisi&fields=id&limit=3", 30), whole);
    // With filters, embeds and an order of its own.
    EXPECT_EQ(Ids(Get("/magazines?search=banjir&filter[id][gt]=10&sort=-id&fields=id").Json().at("data")),
              (std::vector<int64_t>{18, 15, 12}));
    // HTML is read without its tags; the documents follow inserts, updates, deletes and truncates.
    EXPECT_EQ(Ids(Get("/articles?search=naik%20utara&fields=id").Json().at("data")), (std::vector<int64_t>{1}));
    EXPECT_EQ(Ids(Get("/articles?search=p&fields=id").Json().at("data")), (std::vector<int64_t>{}));
    PgExec(Dsn(), "UPDATE magazines SET title = 'Gempa bumi' WHERE id = 5");
    EXPECT_EQ(Ids(Get("/magazines?search=gempa&fields=id").Json().at("data")), (std::vector<int64_t>{5}));
    EXPECT_EQ(Ids(Get("/magazines?search=%22edisi%205%22&fields=id").Json().at("data")), (std::vector<int64_t>{}));
    HttpClient c(Port());
    ASSERT_EQ(c.Send("DELETE", "/magazines/5").status, 200);
    EXPECT_EQ(Ids(Get("/magazines?search=gempa&fields=id").Json().at("data")), (std::vector<int64_t>{}));
    PgExec(Dsn(), "TRUNCATE magazines");
    EXPECT_EQ(Get("/magazines?search=laporan").Json().at("data"), nullptr);
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM portal_search.magazines"), "0");
}

// A validator of an answer with embedded rows changes when any of the
// tables it reads changes.
TEST_F(Pages, ValidatorsFollowTheEmbeddedTables) {
    HttpClient c(Port());
    const std::string target = "/articles/2?embed=created_by,categories&fields=id";
    const HttpResponse first = c.Get(target);
    const std::string tag = first.Header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_NE(tag, c.Get("/articles/2").Header("etag"));
    EXPECT_EQ(c.Send("GET", target, {}, {{"If-None-Match", tag}}).status, 304);
    for (const char* write : {"UPDATE users SET fullname = 'Budi' WHERE id = 2", "UPDATE article_categories SET title = 'Bola' WHERE id = 3",
                              "INSERT INTO article_category_details (article_id, category_id) VALUES (2, 1)"}) {
        SCOPED_TRACE(write);
        const std::string before = c.Get(target).Header("etag");
        PgExec(Dsn(), write);
        const HttpResponse again = c.Send("GET", target, {}, {{"If-None-Match", before}});
        EXPECT_EQ(again.status, 200);
        EXPECT_NE(again.Header("etag"), before);
    }
    PgExec(Dsn(), "DELETE FROM article_category_details WHERE article_id = 2 AND category_id = 1; "
                  "UPDATE article_categories SET title = 'Sport' WHERE id = 3; UPDATE users SET fullname = 'Budi <Santoso>' WHERE id = 2");
}

// What cannot be read is a 400 naming the parameter, before any statement:
// a service whose database cannot be reached answers the same.
TEST_F(Pages, WhatCannotBeReadIsRefusedByName) {
    const std::string nine = "embed=categories,files,created_by,categories.parent,categories.children,categories.articles,"
                             "categories.created_by,files.article,files.created_by";
    struct Case {
        std::string target;
        std::string message;
    } cases[] = {
        {"/articles?embed=nope", R"(embed: no relation "nope")"},
        {"/articles?embed=", R"(embed: no relation "")"},
        {"/articles?embed=categories.parent.parent", R"(embed: "categories.parent.parent" nests deeper than one level)"},
        {"/articles?embed=categories.nope", R"(embed: no relation "nope" of categories)"},
        {"/articles?" + nine, "embed: more than 8 relations"},
        {"/articles?embed=files&embed=files", "embed: given more than once"},
        {"/articles/1?embed=nope", R"(embed: no relation "nope")"},
        {"/articles?fields=nope", R"(fields: no column "nope")"},
        {"/articles?fields=", R"(fields: no column "")"},
        {"/articles/1?fields=id,", R"(fields: no column "")"},
        {"/articles?fields[files]=id", R"(fields[files]: "files" is not embedded)"},
        {"/articles?embed=files&fields[files]=nope", R"(fields[files]: no column "nope")"},
        {"/articles?filter[categories.nope]=1", R"(filter[categories.nope]: no column "nope" of categories)"},
        {"/articles?filter[nope.id]=1", R"(filter[nope.id]: no relation "nope")"},
        {"/articles?filter[categories.id]=x", R"(filter[categories.id]: "x" is not an integer)"},
        {"/articles?filter[categories.is_publish][lt]=true", R"(filter[categories.is_publish][lt]: "lt" does not apply to a boolean column)"},
        {"/articles?search=", "search: no words to search for"},
        {"/articles?search=" + std::string(257, 'a'), "search: longer than 256 bytes"},
        {"/articles?search=%FF", "search: the value is not UTF-8 text without NUL bytes"},
        {"/articles?search=a&search=b", "search: given more than once"},
        {"/cities?search=bandung", "search: this list cannot be searched"},
    };
    config::Config cfg = TestConfig("host=127.0.0.1 port=" + std::to_string(FreePort()) + " user=nobody connect_timeout=1");
    InProcess unreachable(cfg);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        for (uint16_t port : {Port(), unreachable.Port()}) {
            HttpClient c(port);
            const HttpResponse r = c.Get(k.target);
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(Message(r), k.message);
        }
    }
    // 256 bytes are searched.
    EXPECT_EQ(Get("/articles?search=" + std::string(256, 'a')).status, 200);
}
