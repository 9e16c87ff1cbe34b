// Hostile and malformed input, table by table: every case gets its
// documented answer, an error stores nothing, and the service keeps serving.
// The cases the other suites already hold (simple malformed bodies, declared
// and chunked oversize bodies, a 64 KiB head, the common paging values, long
// and non-UTF-8 object names) are not repeated here.
#include "app/module/registry.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;
using namespace std::string_literals;

namespace {

namespace entity = app::database::entity;

// What a client sees of a resource: its path, its table and the keys and
// kinds of its create body (s text, i integer, b flag, t time).
struct Shape {
    // The path is the table name with a slash in front and each underscore turned into a dash, so
    // a table article_files gives /article-files.
    std::string table, path;
    // Holds the key and the kind letter of each field a client may send, in the order the record
    // visits them. The id and the two timestamps are not among them.
    std::vector<std::pair<std::string, char>> fields;
};

// Derives the shape from the record description of the row type, so a field added to a row is
// covered by the tests without a change here.
template <class Row>
Shape ShapeOf() {
    Shape s;
    s.table = platform::record::SnakeCase(platform::record::RecordTraits<Row>::Name());
    s.path = "/" + s.table;
    for (char& c : s.path)
        if (c == '_') c = '-';
    // The pointer is used for its type alone and is never dereferenced; no row object exists at
    // this point.
    platform::record::ForEachFieldType<Row>([&](const platform::record::Field& f, const auto* p) {
        using M = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        // These keys are left out of a create body. A test that updates a row has to add the id
        // itself.
        if (f.key == "id" || f.key == "created_at" || f.key == "updated_at") return;
        // A type that matches none of the checks below stays text, so a new kind of field needs
        // its own branch here and in Body.
        char kind = 's';
        // The bool check has to come first, because std::is_integral_v is true for bool as well;
        // the other way round a flag would be marked 'i' and be sent as 7.
        if constexpr (std::is_same_v<M, bool>) kind = 'b';
        else if constexpr (std::is_integral_v<M>) kind = 'i';
        else if constexpr (std::is_same_v<M, platform::Time>) kind = 't';
        s.fields.emplace_back(std::string(f.key), kind);
    });
    return s;
}

// Every resource of the registry, in route order.
const std::vector<Shape>& Resources() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls do no work.
    static const std::vector<Shape> all = [] {
        std::vector<Shape> out;
        // The list of resources is passed as a type. ForEach calls the lambda once for each entry,
        // and the entry's Row type selects the ShapeOf instance.
        app::module::resource::ForEach(app::module::RoutedResources{},
                                       [&]<class E>() { out.push_back(ShapeOf<typename E::Row>()); });
        return out;
    }();
    return all;
}

// A valid body whose text fields hold `text`; the user's e-mail and name
// keep their rules (`email` for the address is set apart).
boost::json::object Body(const Shape& s, const std::string& text, const std::string& email = "user@example.com") {
    // The body has no id, so it is a create body as it stands; callers turn it into an update by
    // setting "id".
    boost::json::object o;
    for (const auto& [key, kind] : s.fields) {
        switch (kind) {
            case 's': o[key] = text; break;
            case 'i': o[key] = 7; break;
            case 'b': o[key] = true; break;
            case 't': o[key] = "2024-03-07T10:00:00Z"; break;
        }
    }
    // Comes after the loop to overwrite what the loop put there. An address that breaks the e-mail
    // rule is answered with 422 before the database sees the body, which would hide what the text
    // cases look for.
    if (o.contains("email")) o["email"] = email;
    return o;
}

// Serialises a body, writing raw bytes where each placeholder stands, so
// that the text reaches the service exactly as given (invalid UTF-8 too).
std::string WithRaw(const boost::json::object& o, const std::vector<std::pair<std::string, std::string>>& raw) {
    // The body is serialised with harmless placeholders first and the bytes are spliced into the
    // finished text. They are not escaped, so a quote or a backslash among them would end or alter
    // the JSON string.
    std::string text = boost::json::serialize(o);
    for (const auto& [placeholder, bytes] : raw) {
        // The search goes on behind the inserted bytes, so a replacement that held its own
        // placeholder could not make the loop run forever.
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + bytes.size()))
            text.replace(at, placeholder.size(), bytes);
    }
    return text;
}

// Nested(3, '[', ']') gives [[[1]]].
std::string Nested(size_t depth, char open, char close, const std::string& inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

// NestedObjects(2) gives {"a":{"a":1}}. A level takes five characters to open and one to close, so
// 100000 levels make 600001 bytes, which the reservation covers.
std::string NestedObjects(size_t depth) {
    std::string s;
    s.reserve(depth * 6 + 2);
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s.append(depth, '}');
    return s;
}

// Fixture for the tests that need the service and its database. The check in TearDown runs after
// each of them, so an input that breaks the service fails the test that sent it.
class BadInput : public WithMigratedService<BadInput> {
protected:
    void TearDown() override {
        // Without a running service the requests below could only add failures that say nothing
        // new.
        if (!Running()) return;
        // Whatever came before, the service still serves, the database too.
        HttpClient c(Port());
        EXPECT_EQ(c.Get("/ping").status, 200);
        EXPECT_EQ(c.Get("/cities?limit=1").status, 200);
    }
    // The count comes back as text, so tests compare it with strings such as "2". The table name
    // goes into the statement unquoted and must come from the code, not from test input.
    std::string Count(const std::string& table) const { return PgValue(Dsn(), "SELECT count(*) FROM " + table); }
    // City 1, which the bad requests aim at and must leave as it is.
    void KeepRowOne() const {
        // An upsert, so it works whether or not an earlier test left a city 1, and it resets both
        // columns that the later checks read.
        PgExec(Dsn(), "INSERT INTO cities (id, city_name, prov_id) VALUES (1, 'kept', 1) "
                      "ON CONFLICT (id) DO UPDATE SET city_name = 'kept', prov_id = 1");
    }
};

}  // namespace

TEST_F(BadInput, MalformedJsonOfManyShapes) {
    KeepRowOne();
    const std::string before = Count("cities");
    HttpClient c(Port());
    const size_t kDeep = 100000;
    struct Case {
        std::string name, body;
        int status;
        const char* message_part;  // part of the one message; null: any
    } cases[] = {
        {"truncated object", R"({"city_name":"x","prov_id":1)", 500, "json: unexpected end of JSON input"},
        {"trailing comma", R"({"city_name":"x","prov_id":1,})", 500, "json: "},
        {"unquoted key", R"({city_name:"x","prov_id":1})", 500, "json: "},
        {"single quotes", R"({'city_name':'x','prov_id':1})", 500, "json: "},
        {"two values", R"({"city_name":"x","prov_id":1}{"prov_id":2})", 500, "json: "},
        {"text after the value", R"({"city_name":"x","prov_id":1} x)", 500, "json: "},
        {"comment", R"(/* c */ {"city_name":"x","prov_id":1})", 500, "json: "},
        {"byte order mark", "\xEF\xBB\xBF{\"city_name\":\"x\",\"prov_id\":1}", 500, "json: "},
        {"raw control character", "{\"city_name\":\"a\x01b\",\"prov_id\":1}", 500, "json: "},
        {"raw NUL byte", "{\"city_name\":\"a\0b\",\"prov_id\":1}"s, 500, "json: "},
        {"bad escape", R"({"city_name":"a\qb","prov_id":1})", 500, "json: "},
        {"short unicode escape", R"({"city_name":"\u12","prov_id":1})", 500, "json: "},
        // An array is a create of many rows; an update of one still reads a record.
        {"array", R"([{"city_name":"x","prov_id":1}])", 500, "json: cannot read array into record"},
        {"string", R"("city")", 500, "json: cannot read string into record"},
        {"number", "42", 500, "json: cannot read number into record"},
        {"null reads nothing", "null", 422, R"("CityName":"CityName is a required field")"},
        {"NaN", R"({"city_name":"x","prov_id":NaN})", 500, "json: "},
        {"Infinity", R"({"city_name":"x","prov_id":Infinity})", 500, "json: "},
        {"leading zero", R"({"city_name":"x","prov_id":01})", 500, "json: "},
        {"plus sign", R"({"city_name":"x","prov_id":+1})", 500, "json: "},
        {"bare dot", R"({"city_name":"x","prov_id":1.})", 500, "json: "},
        {"hex", R"({"city_name":"x","prov_id":0x10})", 500, "json: "},
        {"fraction for an integer", R"({"city_name":"x","prov_id":1.5})", 500, "prov_id"},
        {"exponent for an integer", R"({"city_name":"x","prov_id":1e2})", 500, "prov_id"},
        {"beyond 64 bits", R"({"city_name":"x","prov_id":99999999999999999999999})", 500, "prov_id"},
        {"huge exponent", R"({"city_name":"x","prov_id":1e400})", 500, nullptr},
        {"a million digits", "{\"city_name\":\"x\",\"prov_id\":" + std::string(1000000, '9') + "}", 500, nullptr},
        {"string for an integer", R"({"city_name":"x","prov_id":"1"})", 500, "prov_id"},
        {"number for a string", R"({"city_name":5,"prov_id":1})", 500, "city_name"},
        {"object for a string", R"({"city_name":{},"prov_id":1})", 500, "city_name"},
        {"deep arrays", Nested(kDeep, '[', ']'), 500, "json: "},
        {"deep objects", NestedObjects(kDeep), 500, "json: "},
        {"deep value of a field", "{\"city_name\":" + Nested(kDeep, '[', ']') + ",\"prov_id\":1}", 500, "json: "},
        {"deep value of an unknown key", "{\"x\":" + Nested(kDeep, '[', ']') + ",\"city_name\":\"x\",\"prov_id\":1}", 500,
         "json: "},
        {"deep and unclosed", std::string(kDeep, '['), 500, "json: "},
        {"a key of a mebibyte", "{\"" + std::string(1 << 20, 'k') + "\":1}", 422, "CityName"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (const char* target : {"/cities", "/cities/1"}) {
            const std::string method = std::string(target) == "/cities" ? "POST" : "PUT";
            std::string body = k.body;
            // An update names its row, or it fails validation before it is stored.
            if (method == "PUT" && k.status == 422) continue;
            // A create of an array is of many rows: what it cannot read is a 400 (writes_test.cpp).
            if (method == "POST" && body.starts_with('[')) {
                if (k.name == "array") continue;  // created
                EXPECT_EQ(c.Json(method, target, body).status, 400);
                continue;
            }
            const HttpResponse r = c.Json(method, target, body);
            EXPECT_EQ(r.status, k.status) << method << " " << r.body.substr(0, 300);
            EXPECT_EQ(r.Header("content-type"), "application/json");
            if (k.message_part) {
                EXPECT_NE(MessageOrBody(r).find(k.message_part), std::string::npos) << MessageOrBody(r);
            }
        }
    }
    EXPECT_EQ(Count("cities"), before);
    EXPECT_EQ(PgValue(Dsn(), "SELECT city_name || ':' || prov_id FROM cities WHERE id = 1"), "kept:1");
}

// Every text field of every resource: invalid UTF-8 is stored as U+FFFD, SQL
// metacharacters are stored and returned verbatim, a NUL is refused by the
// database and nothing is stored.
TEST_F(BadInput, EveryTextFieldOfEveryResource) {
    // Each invalid byte stands for one U+FFFD.
    const std::string invalid = "a\xff b\xc3( c\xed\xa0\x80 d\xf4\x90\x80\x80 e\xc0\xaf f\x80";
    // The three bytes are U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // Written out by the byte: c3 before a parenthesis gives one mark and the parenthesis stays,
    // the encoded surrogate ed a0 80 gives three, f4 90 80 80 (above U+10FFFF) four and the
    // overlong c0 af two. A decoder that replaces whole sequences with one mark would fail here.
    const std::string replaced = "a" + R + " b" + R + "( c" + R + R + R + " d" + R + R + R + R + " e" + R + R + " f" + R;
    // The \\x00 is four visible characters, not a NUL, so the database must accept it. The last
    // two bytes are U+02BC, a letter that looks like an apostrophe and is valid UTF-8.
    const std::string sql = "x'); drop table cities; -- \\ \" ' % _ $1 ? :name ; /* */ e'\\x00' \xCA\xBC";
    // Quote, percent, underscore and dollar are allowed before the @, so this address passes
    // validation and still carries metacharacters into the statement.
    const std::string sql_email = "o'brien%_$1@example.com";
    // The address keeps its shape: no blanks, the bad bytes in its local part.
    const std::string invalid_email = "bad\xff\xfe@example.com";
    const std::string replaced_email = "bad" + R + R + "@example.com";
    // Neither placeholder contains the other, so the order of replacement does not matter, and
    // neither has a character that JSON serialising would escape.
    const std::string placeholder = "@@RAW@@", email_placeholder = "@@EMAIL@@";

    HttpClient c(Port());
    for (const Shape& s : Resources()) {
        SCOPED_TRACE(s.path);
        // Starts from an empty table; the lookup of the newest id and the count of exactly two
        // rows below depend on it.
        PgExec(Dsn(), "DELETE FROM " + s.table);
        bool has_text = false;
        for (const auto& f : s.fields) has_text = has_text || f.second == 's';
        // A resource without text fields has nothing to corrupt here, so it is passed over.
        if (!has_text) continue;

        // Invalid UTF-8, in every text field at once, on create.
        const HttpResponse created =
            c.Json("POST", s.path,
                   WithRaw(Body(s, placeholder, email_placeholder), {{placeholder, invalid}, {email_placeholder, invalid_email}}));
        // An ASSERT leaves the whole test, since the id and the comparisons below make no sense
        // without this row.
        ASSERT_EQ(created.status, 200) << created.body;
        // The table was empty before the create, so the highest id is that of the new row.
        const std::string id = PgValue(Dsn(), "SELECT max(id) FROM " + s.table);
        auto stored = c.Get(s.path + "/" + id);
        ASSERT_EQ(stored.status, 200) << stored.body;
        for (const auto& [key, kind] : s.fields) {
            if (kind != 's') continue;
            const std::string want = key == "email" ? replaced_email : replaced;
            // The column is read straight from the database as well as through the service, so a
            // replacement made only while writing the answer would not pass.
            EXPECT_EQ(PgValue(Dsn(), "SELECT " + key + " FROM " + s.table + " WHERE id = " + id), want) << key;
            EXPECT_EQ(stored.Json().at("data").at(key).as_string(), want) << key;
        }

        // SQL metacharacters, on update: verbatim in the table and in the answer.
        boost::json::object upd = Body(s, sql, sql_email);
        // The body has to name the row as the path does. The id was read as text and is turned
        // into a JSON number here.
        upd["id"] = std::stoll(id);
        const HttpResponse updated = c.Json("PUT", s.path + "/" + id, boost::json::serialize(upd));
        ASSERT_EQ(updated.status, 200) << updated.body;
        stored = c.Get(s.path + "/" + id);
        for (const auto& [key, kind] : s.fields) {
            if (kind != 's') continue;
            const std::string want = key == "email" ? sql_email : sql;
            EXPECT_EQ(PgValue(Dsn(), "SELECT " + key + " FROM " + s.table + " WHERE id = " + id), want) << key;
            EXPECT_EQ(stored.Json().at("data").at(key).as_string(), want) << key;
        }
        // ... and on create, where the service builds the INSERT.
        ASSERT_EQ(c.Json("POST", s.path, boost::json::serialize(Body(s, sql, sql_email))).status, 200);
        // One row was created with invalid bytes and then updated, the other was created with the
        // metacharacters.
        EXPECT_EQ(Count(s.table), "2");

        // A NUL in any one text field: the database refuses it; nothing is
        // stored or changed.
        const std::string rows = PgValue(Dsn(), "SELECT string_agg(t::text, '|' ORDER BY id) FROM " + s.table + " t");
        for (const auto& [key, kind] : s.fields) {
            if (kind != 's') continue;
            SCOPED_TRACE(key);
            // The other fields hold plain text, so only the field under test can be the reason for
            // a refusal.
            boost::json::object body = Body(s, "plain");
            // Without the s suffix both literals would end at the NUL and the service would get a
            // plain "a".
            body[key] = key == "email" ? "a\0b@example.com"s : "a\0b"s;
            const HttpResponse r = c.Json("POST", s.path, boost::json::serialize(body));
            // The address is stopped by validation, hence 422; any other text field gets as far as
            // the database, whose message names the byte 0x00.
            if (key == "email") {
                EXPECT_EQ(r.status, 422) << r.body;
            } else {
                EXPECT_EQ(r.status, 500) << r.body;
                EXPECT_NE(MessageOrBody(r).find("0x00"), std::string::npos) << r.body;
            }
            // The same body becomes an update once it has an id. The status may be 422 or 500
            // depending on the field, so only success is ruled out.
            body["id"] = std::stoll(id);
            EXPECT_NE(c.Json("PUT", s.path + "/" + id, boost::json::serialize(body)).status, 200);
        }
        // The table is read as one string, each row as text and in id order, so a change in any
        // column or an extra row shows up.
        EXPECT_EQ(PgValue(Dsn(), "SELECT string_agg(t::text, '|' ORDER BY id) FROM " + s.table + " t"), rows);
    }
    // The tables the metacharacters name are all still there.
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), "19");
}

TEST_F(BadInput, ControlCharactersAndPercentInPathSegments) {
    KeepRowOne();
    const std::string before = Count("cities");
    HttpClient c(Port());
    // The message is compared whole. City 1 must exist for the 00001 case, which parses as 1 and
    // finds it. A number too large for the parser is told apart from text that is no number:
    // "value out of range" against "invalid syntax".
    struct Case {
        std::string method, target;
        int status;
        std::string message;
    } cases[] = {
        // The path is not unescaped: escapes reach the id parser as written.
        {"GET", "/cities/%0D%0A", 500, "strconv.ParseUint: parsing \"%0D%0A\": invalid syntax"},
        {"GET", "/cities/1%00", 500, "strconv.ParseUint: parsing \"1%00\": invalid syntax"},
        {"GET", "/cities/%31", 500, "strconv.ParseUint: parsing \"%31\": invalid syntax"},
        {"GET", "/cities/1%27%20OR%20%271%27=%271", 500, "strconv.ParseUint: parsing \"1%27%20OR%20%271%27=%271\": invalid syntax"},
        {"DELETE", "/cities/1;DELETE", 500, "strconv.ParseUint: parsing \"1;DELETE\": invalid syntax"},
        {"GET", "/cities/+1", 500, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
        {"GET", "/cities/1_0", 500, "strconv.ParseUint: parsing \"1_0\": invalid syntax"},
        {"GET", "/cities/99999999999999999999999", 500,
         "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
        {"GET", "/cities/00001", 200, "Cities successfully retrieved"},
        {"GET", "/no%0D%0ASet-Cookie:%20x=1", 404, "Cannot GET /no%0D%0ASet-Cookie:%20x=1"},
        {"GET", "/%25%00%ZZ", 404, "Cannot GET /%25%00%ZZ"},
        {"GET", "/cities/\xff\xfe", 500, "strconv.ParseUint: parsing \"\xEF\xBF\xBD\xEF\xBF\xBD\": invalid syntax"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        const HttpResponse r = c.Send(k.method, k.target);
        EXPECT_EQ(r.status, k.status) << r.body;
        EXPECT_EQ(MessageOrBody(r), k.message);
        // The 404 message repeats the path. If %0D%0A were decoded and copied into the head of the
        // answer, the rest of that path would turn into a Set-Cookie header.
        EXPECT_FALSE(r.Has("set-cookie"));
    }
    // Raw control bytes in the request line are malformed requests.
    for (const std::string& line : {"GET /cities/1\r HTTP/1.1\r\n"s, "GET /ci\nties HTTP/1.1\r\n"s, "GET /ci\0ties HTTP/1.1\r\n"s,
                                   "GET /ci\x7Fties HTTP/1.1\r\n"s, "GET /cities/1 HTTP/1.1\r\nX: a\rb\r\n"s}) {
        SCOPED_TRACE(line);
        // Sent as raw bytes so that nothing on the client side can reject or escape them. The
        // entry brings its own line end, and the last one adds a header with a bare carriage
        // return after a good request line.
        const HttpResponse r = ParseResponse(RawExchange(Port(), line + "Host: x\r\n\r\n"));
        EXPECT_EQ(r.status, 400) << r.body;
    }
    // An update or delete whose id is not a number changes nothing.
    EXPECT_EQ(c.Json("PUT", "/cities/1%0A", R"({"id":1,"city_name":"changed","prov_id":2})").status, 500);
    // Decoded, %31 would be 1 and this would delete the row. The update above has id 1 in its
    // body, so it would change the row if the body's id were used in place of the path's.
    EXPECT_EQ(c.Send("DELETE", "/cities/%31").status, 500);
    EXPECT_EQ(Count("cities"), before);
    EXPECT_EQ(PgValue(Dsn(), "SELECT city_name FROM cities WHERE id = 1"), "kept");
}

TEST_F(BadInput, OversizedHeadsAndBodies) {
    KeepRowOne();
    const std::string before = Count("cities");
    // 4 MiB and one byte, 4194305 in all, so that the refusal is tested exactly at the edge.
    const std::string over(4 * 1024 * 1024 + 1, ' ');
    // Holds the complete request as bytes. The statuses fall into three groups: 431 for heads,
    // chunk lines and trailers that grow too long, 413 for bodies over the limit, 400 for lengths
    // that contradict each other or do not fit 64 bits.
    struct Case {
        std::string name, request;
        int status;
    } cases[] = {
        {"a request line of 5000 bytes", "GET /cities?x=" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"a thousand small headers", "GET /ping HTTP/1.1\r\n" + [] {
             // Each header is short, but together the thousand come to 9890 bytes, so it is the
             // head as a whole that is too large and not one line.
             std::string h;
             for (int i = 0; i < 1000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
         }() + "\r\n", 431},
        {"a create one byte over the limit",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(over.size()) + "\r\n\r\n" + over,
         413},
        {"an update one byte over the limit, chunked",
         "PUT /cities/1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [&] {
                 std::string b = R"({"id":1,"city_name":"changed","prov_id":2,"pad":")";
                 // Pads to exactly the size of `over`; the 2 is for the closing quote and brace.
                 // The result is valid JSON for an existing row, so nothing but its size can cause
                 // the refusal.
                 b += std::string(over.size() - b.size() - 2, 'p') + "\"}";
                 char size[32];
                 // Chunk sizes are hexadecimal: 4194305 bytes are announced as 400001. The total
                 // is not declared anywhere else, so the limit has to be applied while reading.
                 std::snprintf(size, sizeof size, "%zx\r\n", b.size());
                 return size + b + "\r\n0\r\n\r\n";
             }(),
         413},
        {"a length beyond 64 bits",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n\r\n{}",
         400},
        {"two lengths that disagree",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         400},
        {"length and chunked together",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400},
        {"a chunk size beyond 64 bits",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
         400},
        // Lines the parser keeps whole until they end are bounded like a head.
        {"a chunk extension that never ends",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(1 << 20, 'a'),
         431},
        {"a trailer section that never ends",
         "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\nX-Trailer: " + std::string(1 << 20, 'a'),
         431},
        {"many short trailer fields", "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + [] {
                                          std::string t;
                                          // No single field is long; the 2000 lines add up to
                                          // 20890 bytes, so the trailer section has to be bounded
                                          // by its total.
                                          for (int i = 0; i < 2000; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
                                          return t;
                                      }() + "\r\n",
         431},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const HttpResponse r = ParseResponse(RawExchange(Port(), k.request));
        EXPECT_EQ(r.status, k.status) << r.body;
        // After such a request the service cannot tell where the next one would start, so it must
        // not keep the connection for reuse.
        EXPECT_EQ(r.Header("connection"), "close");
    }
    EXPECT_EQ(Count("cities"), before);
    // The chunked update above carries the name "changed", which would show here if any of it had
    // been applied.
    EXPECT_EQ(PgValue(Dsn(), "SELECT city_name FROM cities WHERE id = 1"), "kept");
}

// Multipart forms are read by the routes that take forms, after the limiter:
// past their limits they are refused with 400 whether or not their length
// was declared; other routes never parse them.
TEST_F(BadInput, MultipartFormsPastTheirLimits) {
    KeepRowOne();
    const std::string before = Count("cities");
    std::vector<FormPart> fields;
    // Counts from 0 to 1000 inclusive, which makes 1001 parts, one more than the limit.
    for (int i = 0; i <= 1000; ++i) fields.push_back({"p" + std::to_string(i), "", "v"});
    const std::string many_parts = FormBody(fields);
    // The 9000 padding characters alone exceed the 8192 bytes allowed for a part's headers, while
    // the part's content is a single byte.
    const std::string long_header = FormBody(
        {FormPart::Raw("Content-Disposition: form-data; name=\"city_name\"\r\nX-Pad: " + std::string(9000, 'p'), "x")});
    // A part whose head never ends.
    const std::string malformed =
        "--" + std::string(kFormBoundary) + "\r\nContent-Disposition: form-data; name=\"city_name\"\r\n";

    // The limit cases get 400 in both framings. The malformed form gets 400 with a declared length
    // and 500 when chunked, with the same message.
    struct Case {
        std::string name, body;
        bool chunked;
        int status;
        std::string message;
    } cases[] = {
        {"1001 parts", many_parts, false, 400, "multipart: more than 1000 parts"},
        {"1001 parts, chunked", many_parts, true, 400, "multipart: more than 1000 parts"},
        {"a part header of 9 KB", long_header, false, 400, "multipart: part headers longer than 8192 bytes"},
        {"a part header of 9 KB, chunked", long_header, true, 400, "multipart: part headers longer than 8192 bytes"},
        {"malformed", malformed, false, 400, "multipart: NextPart: unexpected EOF in part headers"},
        {"malformed, chunked", malformed, true, 500, "multipart: NextPart: unexpected EOF in part headers"},
    };
    HttpClient c(Port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", FormType()}};
        std::string body = k.body;
        if (k.chunked) {
            headers.emplace_back("Transfer-Encoding", "chunked");
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", body.size());
            // Frames the form by hand as one chunk: its size in hex, the data, then the empty
            // chunk that ends the body.
            body = size + body + "\r\n0\r\n\r\n";
        }
        // One route creates a record and the other takes files; both must give the same answer for
        // the same form.
        for (const std::string target : {"/cities", "/article-files/uploader"}) {
            const HttpResponse r = c.Send("POST", target, body, headers);
            EXPECT_EQ(r.status, k.status) << target << " " << r.body;
            EXPECT_EQ(MessageOrBody(r), k.message) << target;
        }
        // A route that takes no form never reads it.
        EXPECT_EQ(c.Send("GET", "/ping", body, headers).status, 200);
    }
    EXPECT_EQ(Count("cities"), before);
}

TEST_F(BadInput, ExtremePagingValues) {
    // The expected counts and page totals assume exactly the three rows inserted next.
    PgExec(Dsn(), "DELETE FROM provinces");
    for (int i = 0; i < 3; ++i) PgExec(Dsn(), "INSERT INTO provinces (prov_name) VALUES ('p" + std::to_string(i) + "')");
    HttpClient c(Port());
    // A value that does not parse as a 32-bit integer falls back to limit 10 or page 1, so
    // 2147483648 does while -2147483648 is kept. A negative limit returns all rows. Zero values
    // are missing from the meta: page -1 has no next_page, as -1 + 1 is 0. With limit 2, three
    // rows make two pages; on the last page next_page stays put, and the smallest page is its own
    // previous_page.
    struct Case {
        const char* query;
        size_t rows;
        const char* meta;
    } cases[] = {
        {"limit=-2147483648", 3, R"({"limit":-2147483648,"page":1,"next_page":2,"previous_page":1,"count":3})"},
        {"limit=2147483648", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=99999999999999999999", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        // A raw '+' is a blank once decoded; an escaped one is a sign.
        {"limit=+2", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=%2B2", 2, R"({"limit":2,"page":1,"next_page":2,"previous_page":1,"count":3,"total_page":2})"},
        {"limit=%202", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=2%00", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=2.0&page=1e1", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=0x2&page=0x2", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=1;DROP%20TABLE%20provinces", 3,
         R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"page=-2147483648", 3,
         R"({"limit":10,"page":-2147483648,"next_page":-2147483647,"previous_page":-2147483648,"count":3,"total_page":1})"},
        {"page=2147483648", 3, R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":3,"total_page":1})"},
        {"limit=-1&page=3", 3, R"({"limit":-1,"page":3,"next_page":4,"previous_page":2,"count":3,"total_page":-3})"},
        {"limit=0&page=2", 0, R"({"page":2,"next_page":3,"previous_page":1,"count":3})"},
        {"limit=2&page=-1", 2, R"({"limit":2,"page":-1,"previous_page":-1,"count":3,"total_page":2})"},
        {"limit=1&page=3", 1, R"({"limit":1,"page":3,"next_page":3,"previous_page":2,"count":3,"total_page":3})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        const HttpResponse r = c.Get(std::string("/provinces?") + k.query);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto v = r.Json();
        // An empty page may come as null or as an empty array; both count as no rows.
        EXPECT_EQ(v.at("data").is_null() ? 0u : v.at("data").as_array().size(), k.rows);
        // Compares the serialised text, so the order of the keys and the absence of a key are
        // checked along with the values.
        EXPECT_EQ(boost::json::serialize(v.at("meta")), k.meta);
    }
    EXPECT_EQ(Count("provinces"), "3");
}

// ---------------------------------------------------------------- object names

namespace {


// One file part; `disposition` is written as given after "form-data; name=\"files\"; ".
FormPart FilePart(const std::string& disposition, const std::string& content) {
    // The header is written out raw, so a test can use any form of the file name, the extended
    // filename* parameter included.
    return FormPart::Raw("Content-Disposition: form-data; name=\"files\"; " + disposition + "\r\nContent-Type: text/plain",
                         content);
}

}  // namespace

TEST(BadInputObjectNames, ControlCharactersAndPercentInObjectNames) {
    if (Env("PORTAL_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "no test object store";
    config::Config cfg = TestConfig();
    UseTestStore(cfg, "bad-input-" + std::to_string(::getpid()));
    InProcess svc(cfg);
    HttpClient c(svc.Port());
    auto upload = [&](const std::string& disposition, const std::string& content) {
        return c.Form("/article-files/uploader", {FilePart(disposition, content)});
    };

    struct Case {
        std::string disposition;  // how the form names the file
        std::string view;         // the viewer path that finds it, as written
        std::string content;
    } stored[] = {
        {"filename=\"100%.txt\"", "100%.txt", "percent"},
        {"filename=\"%41.txt\"", "%2541.txt", "escape kept"},
        {"filename=\"%0D%0A.txt\"", "%250D%250A.txt", "escaped line break kept"},
        {"filename=\"semi;colon'quote.txt\"", "semi;colon'quote.txt", "metacharacters"},
    };
    for (const auto& k : stored) {
        SCOPED_TRACE(k.disposition);
        const HttpResponse up = upload(k.disposition, k.content);
        ASSERT_EQ(up.status, 200) << up.body;
        const HttpResponse view = c.Get("/article-files/viewer/" + k.view);
        EXPECT_EQ(view.status, 200) << view.body;
        EXPECT_EQ(view.body, k.content);
    }
    // The escapes in a viewer path are decoded: "%41" names "A".
    EXPECT_EQ(MessageOrBody(c.Get("/article-files/viewer/%41.txt")), "The specified key does not exist.");
    EXPECT_EQ(c.Get("/article-files/viewer/100%25.txt").body, "percent");

    // Names that carry a line break or a NUL once decoded from an extended
    // parameter: the line break is stored (the request to the store stays
    // whole) and the viewer finds it by its escapes, the NUL is refused by
    // the store.
    const std::pair<std::string, int> decoded[] = {{"filename*=UTF-8''line%0D%0Abreak.txt", 200},
                                                   {"filename*=UTF-8''nul%00byte.txt", 500}};
    for (const auto& [disposition, status] : decoded) {
        SCOPED_TRACE(disposition);
        const HttpResponse up = upload(disposition, "hidden");
        EXPECT_EQ(up.status, status) << up.body;
        EXPECT_EQ(up.Header("content-type"), "application/json");
    }
    EXPECT_EQ(c.Get("/article-files/viewer/line%0D%0Abreak.txt").body, "hidden");
    // Decoded, a NUL is refused by the store and a lone line break is a
    // blank name; malformed escapes are names as written.
    const std::pair<std::string, std::string> viewed[] = {{"a%00b.txt", "400 Bad Request"},
                                                          {"%0D%0A", "Object name cannot be empty"},
                                                          {"%", "The specified key does not exist."},
                                                          {"%%", "The specified key does not exist."}};
    for (const auto& [view, message] : viewed) {
        SCOPED_TRACE(view);
        const HttpResponse r = c.Get("/article-files/viewer/" + view);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(MessageOrBody(r), message);
    }
    EXPECT_EQ(c.Get("/ping").status, 200);
}
