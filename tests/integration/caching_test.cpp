// Validators, conditional requests and byte ranges ([caching]): the API's
// tags from the tables' change counts, the viewer's ranges from the store,
// and, with the table off, answers exactly as without it. Two services share
// one database and one bucket, one with [caching] on and one without.
#include "tests/support/support.hpp"

#include "platform/http/conditional.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

// The endpoint alone decides whether the store tests run. Once it is set, the keys and the region
// are used as the environment gives them.
bool HaveStore() { return !Env("PORTAL_TEST_S3_ENDPOINT").empty(); }

config::Config ServiceConfig(const std::string& dsn, const std::string& bucket, bool caching) {
    config::Config cfg = TestConfig(dsn);
    UseTestStore(cfg, bucket);
    cfg.Middleware.Compress.Enable = true;
    cfg.Caching.Enable = caching;
    if (caching) {
        cfg.Caching.ApiCacheControl = "no-cache";
        cfg.Caching.ViewerCacheControl = "public, max-age=60";
    }
    return cfg;
}

// 1,000 bytes, each telling its position.
std::string Patterned(size_t n) {
    std::string s(n, '\0');
    // Steps of 7 visit all 26 letters before repeating, since 7 and 26 share no factor, and i / 26
    // shifts each further run by one letter. Byte 0 is 'a', byte 1 is 'h', and byte 26 is (182 +
    // 1) % 26 = 1, so 'b'. A range that is off by one byte, or by one run of 26, therefore differs
    // from what is expected.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

const std::string kMovie = Patterned(1000);
// The long run of one letter makes the text shrink under gzip, while the readable start gives a
// range something to recognise: bytes 2 to 5 are "note".
const std::string kNote = "A note that compresses well. " + std::string(3000, 'n');

// An answer's raw bytes without its Date line, and without the lines of
// `dropped` (lower-case names).
std::string Raw(uint16_t port, const std::string& request, const std::vector<std::string>& dropped = {}) {
    // The head is filtered line by line and the rest is appended untouched, so comparing two
    // results also compares the status line, the order of the remaining headers and the body.
    const std::string raw = RawExchange(port, request);
    const size_t end = raw.find("\r\n\r\n");
    std::istringstream head(raw.substr(0, end));
    std::string out;
    for (std::string line; std::getline(head, line);) {
        // A line without a colon, such as the status line, becomes its own name, matches no
        // dropped header and is kept.
        std::string name = line.substr(0, line.find(':'));
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Two exchanges may fall into different seconds, so a Date line would make equal answers
        // look different.
        if (name == "date" || std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
        out += line + "\n";
    }
    // Without a blank line the whole answer has already passed through the loop, and substr at
    // npos would throw.
    return out + (end == std::string::npos ? std::string() : raw.substr(end));
}

// Each line in `headers` must bring its own CRLF, because the blank line that ends the head
// follows directly. The two content headers are written only for a body that is not empty.
std::string Request(const std::string& method, const std::string& target, const std::string& headers = {},
                    const std::string& body = {}) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers;
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

class Caching : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (TestPgBase().empty() || !HaveStore()) return;
        dsn_ = new std::string(CreateDatabase());
        bucket_ = new std::string("caching-" + std::to_string(std::random_device{}() % 1000000));
        on_ = new InProcess(ServiceConfig(*dsn_, *bucket_, true), {"-migrate"});
        off_ = new InProcess(ServiceConfig(*dsn_, *bucket_, false));
        for (const auto& [name, data] : {std::pair{"movie.webm", &kMovie}, std::pair{"note.txt", &kNote}}) {
            const std::string err = PutObjectDirectly(Env("PORTAL_TEST_S3_ENDPOINT"), Env("PORTAL_TEST_S3_ACCESS_KEY"),
                                                      Env("PORTAL_TEST_S3_SECRET_KEY"), Env("PORTAL_TEST_S3_REGION"),
                                                      *bucket_, name, *data);
            if (!err.empty()) throw std::runtime_error(err);
        }
        HttpClient c(on_->Port());
        for (const char* city : {"Bandung", "Bogor", "Denpasar"})
            c.Json("POST", "/cities", std::string("{\"city_name\":\"") + city + "\",\"prov_id\":1}");
        // The store rounds modification times up to the second, and a view
        // sends one still ahead of the clock as its Date: the objects' times
        // are left to pass first, so that each view sends the same one.
        for (int i = 0; i < 50; ++i) {
            const HttpResponse r = c.Send("HEAD", "/article-files/viewer/note.txt");
            if (platform::http::ParseHttpDate(r.Header("date")) > platform::http::ParseHttpDate(r.Header("last-modified")))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static void TearDownTestSuite() {
        delete off_;
        delete on_;
        delete bucket_;
        delete dsn_;
        on_ = off_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_PG();
        if (!HaveStore()) GTEST_SKIP() << "no test object store";
    }

    // Asks the service with caching on, through a new client each time. The result is empty when
    // the answer has no tag.
    static std::string Tag(const std::string& target) { return HttpClient(on_->Port()).Get(target).Header("etag"); }

    inline static std::string* dsn_ = nullptr;
    inline static std::string* bucket_ = nullptr;
    inline static InProcess* on_ = nullptr;
    inline static InProcess* off_ = nullptr;
};

// Holds a lock on a table that keeps every reader of its rows waiting.
class TableLock {
public:
    // Errors are not reported here but show in Held(). The explicit BEGIN keeps the transaction,
    // and so the lock, open after PQexec returns. ACCESS EXCLUSIVE conflicts even with the lock a
    // plain SELECT takes. The table name goes into the SQL as it is written.
    TableLock(const std::string& dsn, const std::string& table) : conn_(PQconnectdb(dsn.c_str())) {
        PQclear(PQexec(conn_, ("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str()));
    }
    ~TableLock() {
        // Ending the transaction gives the lock back.
        PQclear(PQexec(conn_, "ROLLBACK"));
        PQfinish(conn_);
    }
    // A failed connection has another status, and a failed LOCK leaves the transaction in its
    // error state, so both conditions together mean the lock was granted.
    bool Held() const { return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_INTRANS; }

private:
    PGconn* conn_;
};

}  // namespace

// With [caching] off every answer is what it was before the table existed:
// the same bytes as the service with it on, less the validator headers,
// whatever validator or range headers the request carries.
TEST_F(Caching, OffAnswersAsBeforeWhateverTheRequestCarries) {
    const std::vector<std::string> validators = {"etag", "cache-control", "vary", "accept-ranges", "last-modified"};
    const std::string conditions = "Range: bytes=0-9\r\nIf-None-Match: *\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
    const std::vector<std::string> requests = {
        Request("GET", "/cities"),
        Request("GET", "/cities?limit=2&page=2"),
        Request("GET", "/cities?filter[prov_id]=1&sort=-id&limit=-1"),
        Request("GET", "/cities/1"),
        Request("HEAD", "/cities/1"),
        Request("GET", "/cities/999"),
        Request("GET", "/cities?filter[nope]=1"),
        Request("GET", "/no-such-path"),
        Request("GET", "/article-files/viewer/movie.webm"),
        Request("HEAD", "/article-files/viewer/movie.webm"),
        Request("GET", "/article-files/viewer/missing.pdf"),
        Request("PUT", "/cities/1", "", "{\"id\":1,\"city_name\":\"Bandung\",\"prov_id\":1}"),
    };
    for (const std::string& r : requests) {
        SCOPED_TRACE(r.substr(0, r.find('\r')));
        const std::string off = Raw(off_->Port(), r);
        EXPECT_EQ(off, Raw(on_->Port(), r, validators));
        std::string lower = off;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const std::string& v : validators) EXPECT_EQ(lower.find("\n" + v + ":"), std::string::npos) << off;
        const std::string with = r.substr(0, r.find("\r\n") + 2) + conditions + r.substr(r.find("\r\n") + 2);
        EXPECT_EQ(Raw(off_->Port(), with), off);
    }
    // The viewer's errors before the first byte are the same envelopes with
    // a range or a condition as without.
    for (const std::string& extra : {std::string("Range: bytes=0-9\r\n"), std::string("If-None-Match: \"x\"\r\n"),
                                     std::string("If-None-Match: *\r\n")}) {
        const std::string r = Request("GET", "/article-files/viewer/missing.pdf", extra);
        EXPECT_EQ(Raw(on_->Port(), r, validators), Raw(off_->Port(), Request("GET", "/article-files/viewer/missing.pdf")));
    }
}

TEST_F(Caching, ListsAndRecordsCarryTagsThatChangeWithTheirTable) {
    HttpClient c(on_->Port());
    const HttpResponse list = c.Get("/cities");
    ASSERT_EQ(list.status, 200);
    const std::string tag = list.Header("etag");
    EXPECT_TRUE(tag.starts_with("W/\"")) << tag;
    EXPECT_EQ(list.Header("cache-control"), "no-cache");
    EXPECT_EQ(list.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(Tag("/cities"), tag);

    // The conditional request: 304 with the headers a 304 keeps, no content.
    const HttpResponse same = c.Send("GET", "/cities", {}, {{"If-None-Match", "\"other\", " + tag}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("etag"), tag);
    EXPECT_EQ(same.Header("cache-control"), "no-cache");
    EXPECT_EQ(same.Header("vary"), "Accept-Encoding");
    EXPECT_TRUE(same.Has("date"));
    EXPECT_FALSE(same.Has("content-length"));
    EXPECT_FALSE(same.Has("content-type"));
    EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", "*"}}).status, 304);
    EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", "\"other\""}}).status, 200);
    // HEAD carries the same validator.
    const HttpResponse head = c.Send("HEAD", "/cities");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("etag"), tag);
    EXPECT_EQ(c.Send("HEAD", "/cities", {}, {{"If-None-Match", tag}}).status, 304);
    // Another query, another record, another resource: other tags.
    const std::string record = Tag("/cities/1");
    for (const std::string& other : {Tag("/cities?limit=2"), Tag("/cities?limit=-1"), Tag("/cities?after="), record,
                                     Tag("/cities/2"), Tag("/provinces")}) {
        EXPECT_FALSE(other.empty());
        EXPECT_NE(other, tag);
    }
    EXPECT_EQ(c.Send("GET", "/cities/1", {}, {{"If-None-Match", record}}).status, 304);
    // Errors and writes carry none.
    for (const HttpResponse& r : {c.Get("/cities/999"), c.Get("/cities/abc"), c.Get("/cities?filter[nope]=1"),
                                  c.Send("GET", "/cities/999", {}, {{"If-None-Match", "*"}})}) {
        EXPECT_GE(r.status, 400);
        EXPECT_FALSE(r.Has("etag")) << r.body;
        EXPECT_FALSE(r.Has("cache-control"));
    }
    // "*" does not hold for a record that does not exist: the request goes on
    // to the record's own answer, byte for byte.
    EXPECT_EQ(Raw(on_->Port(), Request("GET", "/cities/999", "If-None-Match: *\r\n")),
              Raw(on_->Port(), Request("GET", "/cities/999")));

    // A record's tag is its row's own and strong: it changes when that row
    // does, whoever writes it, and not when another row of the table does.
    EXPECT_TRUE(record.starts_with("\"")) << record;
    PgExec(*dsn_, "UPDATE cities SET prov_id = prov_id WHERE id = 2");
    EXPECT_EQ(Tag("/cities/1"), record);
    PgExec(*dsn_, "UPDATE cities SET prov_id = prov_id WHERE id = 1");
    const std::string rewritten = Tag("/cities/1");
    EXPECT_NE(rewritten, record);
    EXPECT_EQ(c.Send("GET", "/cities/1", {}, {{"If-None-Match", record}}).status, 200);
    EXPECT_EQ(c.Send("GET", "/cities/1", {}, {{"If-None-Match", rewritten}}).status, 304);

    // Every kind of write, by the service or by anyone else, changes the
    // tags of the table's lists, and only those.
    const std::string provinces = Tag("/provinces");
    std::string last = Tag("/cities");
    const auto changed = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const std::string now = Tag("/cities");
        EXPECT_NE(now, last);
        EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", last}}).status, 200);
        EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", now}}).status, 304);
        last = now;
    };
    const HttpResponse created = c.Json("POST", "/cities", R"({"city_name":"Cimahi","prov_id":1})");
    EXPECT_EQ(created.status, 200);
    EXPECT_FALSE(created.Has("etag"));
    changed("POST");
    const HttpResponse updated = c.Json("PUT", "/cities/2", R"({"id":2,"city_name":"Bogor City","prov_id":1})");
    EXPECT_EQ(updated.status, 200);
    EXPECT_FALSE(updated.Has("etag"));
    changed("PUT");
    const HttpResponse deleted = c.Send("DELETE", "/cities/4");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_FALSE(deleted.Has("etag"));
    changed("DELETE");
    PgExec(*dsn_, "UPDATE cities SET city_name = 'Denpasar' WHERE id = 3");
    changed("an UPDATE outside the service");
    PgExec(*dsn_, "UPDATE cities SET city_name = city_name WHERE false");
    changed("an UPDATE of no row");
    EXPECT_EQ(Tag("/provinces"), provinces);

    // Unchanged, a conditional request is answered from the change count
    // alone: it passes a lock that keeps every reader of the rows waiting.
    {
        TableLock lock(*dsn_, "cities");
        ASSERT_TRUE(lock.Held());
        EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", last}}).status, 304);
    }

    // A truncate empties the list and changes its tag too.
    PgExec(*dsn_, "TRUNCATE cities");
    changed("TRUNCATE");
    EXPECT_EQ(c.Get("/cities").body.find("city_name"), std::string::npos);
    for (const char* city : {"Bandung", "Bogor", "Denpasar"})
        c.Json("POST", "/cities", std::string("{\"city_name\":\"") + city + "\",\"prov_id\":1}");
}

// Ranges, validators and conditions of the viewer, against the store.
TEST_F(Caching, TheViewerAnswersRangesAndConditions) {
    HttpClient c(on_->Port());
    const std::string path = "/article-files/viewer/movie.webm";
    const HttpResponse whole = c.Get(path);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, kMovie);
    EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.Header("cache-control"), "public, max-age=60");
    const std::string tag = whole.Header("etag"), modified = whole.Header("last-modified");
    ASSERT_TRUE(tag.starts_with("\"")) << tag;  // strong: the store's own
    ASSERT_TRUE(modified.ends_with(" GMT")) << modified;
    const HttpResponse head = c.Send("HEAD", path);
    EXPECT_EQ(head.Header("etag"), tag);
    EXPECT_EQ(head.Header("last-modified"), modified);
    EXPECT_EQ(head.Header("content-length"), "1000");

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string content_range;  // empty: none
        std::string body;
    };
    const std::string stale = "\"0123456789abcdef0123456789abcdef\"";
    const Case cases[] = {
        {{{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", kMovie.substr(0, 100)},
        {{{"Range", "bytes=500-"}}, 206, "bytes 500-999/1000", kMovie.substr(500)},
        {{{"Range", "bytes=-10"}}, 206, "bytes 990-999/1000", kMovie.substr(990)},
        {{{"Range", "bytes=990-123456789012345678901234567890"}}, 206, "bytes 990-999/1000", kMovie.substr(990)},
        {{{"Range", "bytes=-123456789012345678901234567890"}}, 206, "bytes 0-999/1000", kMovie},
        {{{"Range", "bytes=1000-"}}, 416, "bytes */1000", ""},
        {{{"Range", "bytes=18446744073709551616-"}}, 416, "bytes */1000", ""},
        {{{"Range", "bytes=0-1,5-6"}}, 200, "", kMovie},
        {{{"Range", "bytes=" + std::string(3000, ',') + "1-2"}}, 206, "bytes 1-2/1000", kMovie.substr(1, 2)},
        {{{"Range", "bytes=5-1"}}, 200, "", kMovie},
        {{{"Range", "bytes=-"}}, 200, "", kMovie},
        {{{"Range", "lines=1-2"}}, 200, "", kMovie},
        {{{"Range", "bytes=0-9"}, {"If-Range", tag}}, 206, "bytes 0-9/1000", kMovie.substr(0, 10)},
        {{{"Range", "bytes=0-9"}, {"If-Range", modified}}, 206, "bytes 0-9/1000", kMovie.substr(0, 10)},
        {{{"Range", "bytes=0-9"}, {"If-Range", stale}}, 200, "", kMovie},
        {{{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}}, 200, "", kMovie},
        {{{"Range", "bytes=0-9"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "", kMovie},
        {{{"If-None-Match", tag}}, 304, "", ""},
        {{{"If-None-Match", "W/" + tag}}, 304, "", ""},
        {{{"If-None-Match", stale}}, 200, "", kMovie},
        {{{"If-None-Match", stale}, {"If-Modified-Since", modified}}, 200, "", kMovie},  // the tag decides
        {{{"If-Modified-Since", modified}}, 304, "", ""},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "", kMovie},
        {{{"If-Modified-Since", "not a date"}}, 200, "", kMovie},
        {{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, "", kMovie},  // in the future: ignored
        {{{"If-None-Match", tag}, {"Range", "bytes=0-9"}}, 304, "", ""},
    };
    for (const Case& k : cases) {
        std::string trace;
        for (const auto& [n, v] : k.headers) trace += n + ": " + v.substr(0, 60) + "; ";
        SCOPED_TRACE(trace);
        const HttpResponse r = c.Send("GET", path, {}, k.headers);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.Header("content-range"), k.content_range);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.Header("etag"), tag);
        EXPECT_EQ(r.Header("accept-ranges"), "bytes");
        if (k.status == 304) {
            EXPECT_FALSE(r.Has("content-length"));
            EXPECT_EQ(r.Header("cache-control"), "public, max-age=60");
        } else {
            EXPECT_EQ(r.Header("content-length"), std::to_string(k.body.size()));
        }
    }
    EXPECT_EQ(c.Send("HEAD", path, {}, {{"If-None-Match", tag}}).status, 304);
    const HttpResponse head_range = c.Send("HEAD", path, {}, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head_range.status, 200);  // a range is of GET only
    EXPECT_EQ(head_range.Header("content-length"), "1000");

    // A text object goes out compressed whole (its tag then naming the
    // coding), but a range of it as it is stored.
    const std::string note = "/article-files/viewer/note.txt";
    const std::string note_tag = c.Get(note).Header("etag");
    const HttpResponse packed = c.Send("GET", note, {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(packed.Header("content-encoding"), "gzip");
    EXPECT_EQ(packed.Header("etag"), note_tag.substr(0, note_tag.size() - 1) + "-gzip\"");
    const HttpResponse part = c.Send("GET", note, {}, {{"Accept-Encoding", "gzip"}, {"Range", "bytes=2-5"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_FALSE(part.Has("content-encoding"));
    EXPECT_EQ(part.body, kNote.substr(2, 4));
    EXPECT_EQ(c.Send("GET", note, {}, {{"If-None-Match", packed.Header("etag")}}).status, 304);
}

// A file just uploaded: the store's modification time may lie ahead of the
// service's clock (the store rounds it up to the second); the answer's
// Last-Modified is never after its Date, whichever way the view is answered
// (read at once, from the metadata, 304).
TEST_F(Caching, LastModifiedIsNeverAfterTheDate) {
    HttpClient c(on_->Port());
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/article-files/viewer/fresh-" + std::to_string(i) + ".txt";
        ASSERT_EQ(c.Form("/article-files/uploader", {{"files", path.substr(path.rfind('/') + 1), "fresh"}}).status, 200);
        const std::string tag = c.Get(path).Header("etag");
        using Headers = std::vector<std::pair<std::string, std::string>>;
        for (const auto& [method, headers] :
             std::vector<std::pair<std::string, Headers>>{{"GET", {}}, {"HEAD", {}}, {"GET", {{"If-None-Match", tag}}}}) {
            const HttpResponse r = c.Send(method, path, {}, headers);
            SCOPED_TRACE(path + " " + method + " " + std::to_string(r.status));
            const auto date = platform::http::ParseHttpDate(r.Header("date"));
            const auto modified = platform::http::ParseHttpDate(r.Header("last-modified"));
            ASSERT_TRUE(date && modified) << r.Header("date") << " / " << r.Header("last-modified");
            EXPECT_LE(*modified, *date) << r.Header("last-modified") << " after " << r.Header("date");
        }
    }
}

// Without change counts (counts = "scan") the tag is made of the answer's
// bytes: still a 304 for an unchanged answer, another tag for a changed one.
TEST(CachingWithoutCounts, TagsComeFromTheAnswer) {
    // This test stands outside the fixture: it needs no object store, and its own database starts
    // with an empty list of cities.
    REQUIRE_PG();
    config::Config cfg = TestConfig(CreateDatabase());
    cfg.DB.Postgres.Counts = "scan";
    cfg.Caching.Enable = true;
    InProcess svc(cfg, {"-migrate"});
    HttpClient c(svc.Port());
    const std::string tag = c.Get("/cities").Header("etag");
    EXPECT_TRUE(tag.starts_with("W/\"")) << tag;
    EXPECT_FALSE(c.Get("/cities").Has("cache-control"));  // none configured
    // The tag can match only if the unchanged list is produced again with the same bytes.
    EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", tag}}).status, 304);
    c.Json("POST", "/cities", R"({"city_name":"Garut","prov_id":1})");
    EXPECT_NE(c.Get("/cities").Header("etag"), tag);
    // The new city changes the bytes of the list, so the tag of the empty list no longer matches
    // and the full answer is sent.
    EXPECT_EQ(c.Send("GET", "/cities", {}, {{"If-None-Match", tag}}).status, 200);
}
