// What editors write every day: a patch that sets exactly what it holds, a
// write that answers the row as stored, a precondition on the row's version
// that keeps two editors from overwriting each other, and many rows in one
// create.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testing_support;
namespace json = boost::json;

namespace {

// The helpers are static because they use the port and database of the suite's service. Rows
// written by one test can still be there in the next, so the tests look at ids they made or
// compare counts before and after.
class Writes : public WithMigratedService<Writes> {
protected:
    // Small enough to pass with a handwritten body: three rows fit, six are refused with 413.
    static constexpr int kBulkLimit = 5;

public:
    // What the suite's service runs with (WithMigratedService).
    static void Configure(config::Config& cfg) {
        // Both are on because the tests below compare tags and ask for a gzip answer.
        cfg.Caching.Enable = true;
        cfg.Middleware.Compress.Enable = true;
        cfg.App.BulkLimit = kBulkLimit;
    }

protected:
    // A published article with a counter and texts; its id.
    static std::string Article(const std::string& title) {
        // The row starts with a nonzero counter, a text and is_publish true, so setting 0, "" and
        // false is visible. Its timestamps lie in the past, so a moved updated_at is visible too.
        return PgValue(Dsn(), "INSERT INTO articles (title, description, view_count, is_publish, published_at, created_at, updated_at) "
                              "VALUES ('" + title + "', 'a text', 7, true, '2024-01-01 08:00', '2024-01-01 08:00+00', "
                              "'2024-01-01 08:00+00') RETURNING id");
    }

    // The content type is appended here, so callers do not pass one; tests that need another type
    // call Send themselves. Each call uses a client of its own.
    static HttpResponse Patch(const std::string& target, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpClient c(Port());
        headers.emplace_back("Content-Type", "application/merge-patch+json");
        return c.Send("PATCH", target, body, headers);
    }

    // The text of an answer's "data", as its bytes stand.
    static std::string DataText(const HttpResponse& r) {
        // Skips the 7 characters of the key and drops the last one, the brace that closes the
        // answer, so "data" must be the last member. In {"data":{"id":1}}, 17 characters with the
        // key at 1, that leaves 17 - 1 - 8 = 8 characters: {"id":1}.
        const size_t at = r.body.find("\"data\":");
        return at == std::string::npos ? std::string() : r.body.substr(at + 7, r.body.size() - at - 8);
    }

};

}  // namespace

// Each key present is set, false, 0 and "" included; null gives the
// column's empty value; the others stay; updated_at moves as with PUT.
TEST_F(Writes, APatchSetsExactlyWhatItHolds) {
    const std::string id = Article("Banjir");
    const std::string path = "/articles/" + id;
    const HttpResponse r = Patch(path, R"({"is_publish":false,"view_count":0,"description":"","slug":null,"unknown":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":false,"code":200,"messages":["Articles successfully updated"]})");
    // concat_ws leaves out a NULL together with its separator, so the two empty places after the
    // title show that description and slug hold empty strings. The unchanged title and
    // published_at show that absent keys were left alone.
    EXPECT_EQ(PgValue(Dsn(), "SELECT concat_ws('|', title, description, slug, view_count, is_publish, published_at, created_at, "
                             "updated_at > created_at) FROM articles WHERE id = " + id),
              "Banjir|||0|f|2024-01-01 08:00:00|2024-01-01 08:00:00+00|t");
    // A form and an XML body say the same; a key of another case is the same key.
    HttpClient c(Port());
    ASSERT_EQ(c.Send("PATCH", path, "Title=Gempa&ViewCount=3", {{"Content-Type", "application/x-www-form-urlencoded"}}).status, 200);
    ASSERT_EQ(c.Send("PATCH", path, "<Article><IsPublish>true</IsPublish><Tags></Tags></Article>", {{"Content-Type", "application/xml"}}).status,
              200);
    ASSERT_EQ(Patch(path, R"({"Description":"Kembali"})").status, 200);
    // Each value comes from a different patch: title and counter from the form, is_publish from
    // the XML, description from the JSON. None of them reset what an earlier one had set.
    EXPECT_EQ(PgValue(Dsn(), "SELECT concat_ws('|', title, description, view_count, is_publish) FROM articles WHERE id = " + id),
              "Gempa|Kembali|3|t");
    // The row's own id may be written; another is refused.
    EXPECT_EQ(Patch(path, "{\"id\":" + id + "}").status, 200);
}

TEST_F(Writes, APatchThatCannotBeDoneIsRefusedAndWritesNothing) {
    const std::string id = Article("Tetap");
    const std::string user = PgValue(Dsn(), "INSERT INTO users (username, email) VALUES ('adi', 'adi@example.id') RETURNING id");
    // The whole row as JSON, updated_at included, so the comparison after the loop also catches a
    // refused patch that merely touched the row.
    const std::string before = PgValue(Dsn(), "SELECT row_to_json(a)::text FROM articles a WHERE id = " + id);
    struct Case {
        // `type` is sent as the Content-Type. The refusals cover a body that is not an object,
        // broken JSON, values of the wrong type, a changed id, an unsupported type, a missing row
        // and an id that is no number.
        std::string target, body, type;
        int status;
        std::string message;
    } cases[] = {
        {"/articles/" + id, "[1]", "application/json", 400, "patch: a merge patch is a JSON object"},
        {"/articles/" + id, "\"x\"", "application/json", 400, "patch: a merge patch is a JSON object"},
        {"/articles/" + id, "{", "application/json", 400, "patch: json: unexpected end of JSON input"},
        {"/articles/" + id, R"({"view_count":"many"})", "application/json", 400,
         "patch: json: cannot read string into field ArticlesPatchRequest.view_count of type int32"},
        {"/articles/" + id, R"({"is_publish":1})", "application/json", 400,
         "patch: json: cannot read number 1 into field ArticlesPatchRequest.is_publish of type bool"},
        {"/articles/" + id, R"({"id":999})", "application/json", 400, "patch: id cannot be changed by a patch"},
        {"/articles/" + id, "ViewCount=x", "application/x-www-form-urlencoded", 400,
         R"(patch: "ViewCount": strconv.ParseInt: parsing "x": invalid syntax)"},
        {"/articles/" + id, R"({"title":"x"})", "text/plain", 415, "Unsupported Media Type"},
        {"/articles/999999", R"({"title":"x"})", "application/json", 404, "record not found"},
        {"/articles/x", R"({"title":"x"})", "application/json", 500, R"(strconv.ParseUint: parsing "x": invalid syntax)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target + " " + k.body);
        HttpClient c(Port());
        const HttpResponse r = c.Send("PATCH", k.target, k.body, {{"Content-Type", k.type}});
        EXPECT_EQ(r.status, k.status) << r.body;
        EXPECT_EQ(Message(r), k.message);
    }
    EXPECT_EQ(PgValue(Dsn(), "SELECT row_to_json(a)::text FROM articles a WHERE id = " + id), before);
    // The rules a resource states hold for the keys a patch holds: 422 naming each.
    const HttpResponse invalid = Patch("/users/" + user, R"({"email":"nope","username":"Adi"})");
    // Both broken rules are reported in one object, keyed by field, instead of stopping at the
    // first.
    EXPECT_EQ(invalid.status, 422);
    EXPECT_EQ(invalid.body, R"({"success":false,"code":422,"messages":[{"Email":"Email must be a valid email address",)"
                            R"("Username":"Username must be a lowercase string"}]})");
    // null stands for the column's empty value, and an empty username then fails the required
    // rule.
    EXPECT_EQ(Patch("/users/" + user, R"({"username":null})").body,
              R"({"success":false,"code":422,"messages":[{"Username":"Username is a required field"}]})");
    EXPECT_EQ(Patch("/users/" + user, R"({"fullname":"","username":"budi"})").status, 200);
    // The email is still the inserted one, so the 422 above wrote nothing, and the patch that
    // succeeded left alone the key it did not hold.
    EXPECT_EQ(PgValue(Dsn(), "SELECT username || '/' || email FROM users WHERE id = " + user), "budi/adi@example.id");
}

// With Prefer: return=representation every write answers the row as
// stored, written as its own GET writes it; without, as before.
TEST_F(Writes, AWriteAnswersTheRowWhenAskedFor) {
    HttpClient c(Port());
    // The preference is second in a list, so the service has to find it there; Preference-Applied
    // then names only the one it honoured.
    const std::vector<std::pair<std::string, std::string>> prefer{{"Prefer", "respond-async, return=representation"}};
    const HttpResponse plain = c.Json("POST", "/provinces", R"({"prov_name":"Bali","location_id":1,"status":1,"timezone":"WITA"})");
    EXPECT_EQ(plain.body, R"({"success":false,"code":200,"messages":["Provinces successfully created"]})");
    EXPECT_FALSE(plain.Has("preference-applied"));

    const HttpResponse created = c.Send("POST", "/provinces", R"({"prov_name":"Aceh","location_id":2,"status":1,"timezone":"WIB"})",
                                        {{"Content-Type", "application/json"}, prefer[0]});
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.Header("preference-applied"), "return=representation");
    const int64_t id = created.Json().at("data").at("id").to_number<int64_t>();
    const std::string path = "/provinces/" + std::to_string(id);
    // Compared as bytes, so key order and number format must match the GET as well as the values.
    EXPECT_EQ(DataText(created), DataText(c.Get(path)));
    // The tag of the create is already the one a GET gives, so a client can make its next
    // conditional write without reading the row again.
    EXPECT_EQ(created.Header("etag"), c.Get(path).Header("etag"));

    const HttpResponse put = c.Send("PUT", path,
                                    R"({"id":)" + std::to_string(id) +
                                        R"(,"prov_name":"Aceh Darussalam","location_id":2,"status":1,"timezone":"WIB"})",
                                    {{"Content-Type", "application/json"}, prefer[0]});
    EXPECT_EQ(put.Json().at("data").at("prov_name"), "Aceh Darussalam");
    EXPECT_EQ(put.Json().at("data").at("timezone"), "WIB");
    const HttpResponse patch = Patch(path, R"({"status":0})", prefer);
    EXPECT_EQ(DataText(patch), DataText(c.Get(path)));
    EXPECT_EQ(patch.Json().at("data").at("status"), 0);
    // Read before the DELETE, because afterwards there is no row left to compare its answer with.
    const std::string last = DataText(c.Get(path));
    const HttpResponse deleted = c.Send("DELETE", path, {}, prefer);
    EXPECT_EQ(deleted.Header("preference-applied"), "return=representation");
    EXPECT_EQ(DataText(deleted), last);
    EXPECT_FALSE(deleted.Has("etag"));
    // Nothing to answer for a row that is not there.
    const HttpResponse again = c.Send("DELETE", path, {}, prefer);
    // Deleting a missing row still answers 200, but with the plain message and no
    // Preference-Applied, although the preference was sent.
    EXPECT_EQ(again.body, R"({"success":false,"code":200,"messages":["Provinces successfully deleted"]})");
    EXPECT_FALSE(again.Has("preference-applied"));
}

// A record's tag is its row's own, strong: a write with If-Match happens
// only while the row is as it was, checked in the statement that writes it.
TEST_F(Writes, IfMatchWritesOnlyAnUnchangedRow) {
    const auto city = [&](const std::string& name) {
        return PgValue(Dsn(), "INSERT INTO cities (city_name, prov_id) VALUES ('" + name + "', 1) RETURNING id");
    };
    const std::string id = city("Versi " + std::string(2000, 'x'));  // long enough to be compressed
    const std::string other = city("Lain");
    const std::string path = "/cities/" + id;
    HttpClient c(Port());
    const HttpResponse read = c.Get(path);
    const std::string tag = read.Header("etag");
    // A strong tag starts with the quote, a weak one with W/. If-Match compares strongly, so a
    // weak tag could not be used for the writes below.
    ASSERT_TRUE(tag.starts_with("\"")) << tag;
    EXPECT_NE(tag, c.Get("/cities/" + other).Header("etag"));
    EXPECT_EQ(c.Send("GET", path, {}, {{"If-None-Match", tag}}).status, 304);
    // Compressed, the tag names its coding; it still names the row's version.
    const HttpResponse packed = c.Send("GET", path, {}, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.Header("content-encoding"), "gzip");
    const std::string coded = packed.Header("etag");
    // The suffix goes inside the quotes: the closing quote is cut off and -gzip" appended, so
    // "1.ab" would become "1.ab-gzip".
    EXPECT_EQ(coded, tag.substr(0, tag.size() - 1) + "-gzip\"");
    EXPECT_EQ(c.Send("GET", path, {}, {{"If-None-Match", coded}}).status, 304);

    // Sends a full PUT under the given If-Match; `title` reads the name straight from the
    // database, so a refusal is checked against the row and not just the status.
    const auto put = [&](const std::string& if_match, const std::string& title) {
        return c.Send("PUT", path, "{\"id\":" + id + ",\"city_name\":\"" + title + "\",\"prov_id\":1}",
                      {{"Content-Type", "application/json"}, {"If-Match", if_match}});
    };
    const auto title = [&] { return PgValue(Dsn(), "SELECT city_name FROM cities WHERE id = " + id); };
    // The tag of the gzip answer is accepted for a write, since it names the same row version.
    // This write makes both `tag` and `coded` stale for the loop that follows.
    ASSERT_EQ(put(coded, "Satu").status, 200);
    EXPECT_EQ(title(), "Satu");
    // The tag is stale now, a weak one never matches, another row's tag is not this row's.
    for (const std::string& stale : {tag, coded, "W/" + c.Get(path).Header("etag"), c.Get("/cities/" + other).Header("etag"),
                                     std::string("\"1.0000000000000000\"")}) {
        SCOPED_TRACE(stale);
        // Every tag is tried with PUT, PATCH and DELETE. The weak one is built from the current
        // tag, so only its W/ prefix makes it fail; it stays current through the loop because no
        // attempt writes.
        const HttpResponse r = put(stale, "Dua");
        EXPECT_EQ(r.status, 412);
        EXPECT_EQ(r.body, R"({"success":false,"code":412,"messages":["Precondition Failed"]})");
        EXPECT_EQ(Patch(path, R"({"city_name":"Dua"})", {{"If-Match", stale}}).status, 412);
        EXPECT_EQ(c.Send("DELETE", path, {}, {{"If-Match", stale}}).status, 412);
        EXPECT_EQ(title(), "Satu");
    }
    // An unquoted x is not an entity tag at all, so the request is malformed (400), not a failed
    // precondition (412).
    EXPECT_EQ(put("x", "Dua").status, 400);
    // Any of a list; the tag a write answers is the next write's.
    const std::string fresh = c.Get(path).Header("etag");
    // The first tag of the list matches nothing and the second is current; one match is enough.
    const HttpResponse patched = Patch(path, R"({"city_name":"Tiga"})", {{"If-Match", "\"9.x\", " + fresh}, {"Prefer", "return=representation"}});
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.Header("etag"), c.Get(path).Header("etag"));
    // Uses the tag from the PATCH answer without a GET in between, which works only if that answer
    // names the version just written.
    EXPECT_EQ(Patch(path, R"({"city_name":"Empat"})", {{"If-Match", patched.Header("etag")}}).status, 200);
    // "*": the row exists.
    EXPECT_EQ(put("*", "Lima").status, 200);
    // Under "*" a missing row fails the precondition and gives 412, where a patch without If-Match
    // gives 404.
    EXPECT_EQ(Patch("/cities/999999", R"({"city_name":"x"})", {{"If-Match", "*"}}).status, 412);
    EXPECT_EQ(c.Send("DELETE", "/cities/999999", {}, {{"If-Match", "*"}}).status, 412);
    EXPECT_EQ(c.Send("DELETE", path, {}, {{"If-Match", c.Get(path).Header("etag")}}).status, 200);
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM cities WHERE id = " + id), "0");
}

// Two editors read the row, both save with what they read: exactly one wins.
TEST_F(Writes, OfTwoRacingEditorsExactlyOneWins) {
    const std::string id = Article("Balapan");
    const std::string path = "/articles/" + id;
    HttpClient reader(Port());
    // `both` counts rounds in which one editor overwrote the other, `none` rounds in which neither
    // got through; either one breaks the rule.
    int both = 0, none = 0;
    // An overlap of the two writes is a matter of timing, so the race is run many times. The tag
    // is read anew each round because the last winner changed it.
    for (int round = 0; round < 1000; ++round) {
        const std::string tag = reader.Get(path).Header("etag");
        std::atomic<int> won{0};
        std::vector<std::thread> editors;
        for (int e = 0; e < 2; ++e) {
            // `e` is captured by value because the loop changes it while the thread may still be
            // starting. The tag and the counter are captured by reference and outlive the threads,
            // which are joined within the round.
            editors.emplace_back([&, e] {
                HttpClient c(Port());
                // The values differ between editors and rounds: round 3 writes 6 and 7. Each
                // editor has its own client, so the two requests can overlap.
                const HttpResponse r = c.Send("PATCH", path, "{\"view_count\":" + std::to_string(round * 2 + e) + "}",
                                              {{"Content-Type", "application/json"}, {"If-Match", tag}});
                if (r.status == 200) ++won;
            });
        }
        for (auto& t : editors) t.join();
        // Read only after both joins, when the count is final; the comparison adds 1 or 0.
        both += won == 2;
        none += won == 0;
    }
    EXPECT_EQ(both, 0);
    EXPECT_EQ(none, 0);
}

// Many rows in one create: all of them in one statement, or none.
TEST_F(Writes, ManyRowsAreCreatedTogetherOrNotAtAll) {
    HttpClient c(Port());
    const auto count = [&] { return PgValue(Dsn(), "SELECT count(*) FROM districts"); };
    const std::string before = count();
    const HttpResponse r = c.Json("POST", "/districts", R"([{"dis_nam":"Coblong","city_id":1},{"dis_nam":"Sukajadi","city_id":1},)"
                                                        R"({"dis_nam":"Cicendo","city_id":2}])");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":false,"code":200,"messages":["Districts successfully created"]})");
    // Compared with the count from before, since the table need not start empty.
    EXPECT_EQ(std::stoi(count()), std::stoi(before) + 3);
    const HttpResponse stored = c.Send("POST", "/districts", R"([{"dis_nam":"Lengkong","city_id":1},{"dis_nam":"Andir","city_id":1}])",
                                       {{"Content-Type", "application/json"}, {"Prefer", "return=representation"}});
    ASSERT_EQ(stored.status, 200);
    const json::array rows = stored.Json().at("data").as_array();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("dis_nam"), "Lengkong");
    EXPECT_EQ(rows[1].at("dis_nam"), "Andir");
    // The rows come back in the order they were sent, with consecutive ids from the one statement.
    EXPECT_EQ(rows[1].at("id").to_number<int64_t>(), rows[0].at("id").to_number<int64_t>() + 1);
    // Boost.JSON keeps an object's keys in the order they were parsed, so the serialized row can
    // be compared as text with the GET of that row.
    EXPECT_EQ(json::serialize(rows[1]), DataText(c.Get("/districts/" + std::to_string(rows[1].at("id").to_number<int64_t>()))));

    const std::string now = count();
    struct Case {
        std::string body;
        int status;
        // The whole body is compared. Row numbers count from 0: in the first case row 0 is valid,
        // row 1 breaks two rules (an empty name and city_id 0 count as missing) and row 2 one, and
        // all three are reported together. The 413 answer needs the delimiter x because its text
        // contains )" itself.
        std::string answer;
    } cases[] = {
        {R"([{"dis_nam":"A","city_id":1},{"dis_nam":"","city_id":0},{"dis_nam":"C"}])", 422,
         R"({"success":false,"code":422,"messages":[{"1.CityId":"CityId is a required field","1.DisNam":"DisNam is a required field",)"
         R"("2.CityId":"CityId is a required field"}]})"},
        {R"([{"dis_nam":"A","city_id":1},7])", 400, R"({"success":false,"code":400,"messages":["row 1 is not an object"]})"},
        {R"([{"dis_nam":"A","city_id":"x"}])", 400,
         R"({"success":false,"code":400,"messages":["row 0: json: cannot read string into field DistrictsCreateRequest.city_id of type int32"]})"},
        {"[]", 400, R"({"success":false,"code":400,"messages":["no rows to create"]})"},
        {"[{\"dis_nam\":\"A\",\"city_id\":1}", 400, R"({"success":false,"code":400,"messages":["json: unexpected end of JSON input"]})"},
        {R"([{"dis_nam":"A","city_id":1},{"dis_nam":"A","city_id":1},{"dis_nam":"A","city_id":1},{"dis_nam":"A","city_id":1},)"
         R"({"dis_nam":"A","city_id":1},{"dis_nam":"A","city_id":1}])",
         413, R"x({"success":false,"code":413,"messages":["more than 5 rows to create (app.bulk-limit)"]})x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        const HttpResponse bad = c.Json("POST", "/districts", k.body);
        EXPECT_EQ(bad.status, k.status);
        EXPECT_EQ(bad.body, k.answer);
    }
    // Several of the bodies begin with a valid row, so an unchanged count shows that it was not
    // stored when a later part was refused.
    EXPECT_EQ(count(), now);
}
