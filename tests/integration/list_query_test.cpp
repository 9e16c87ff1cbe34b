// Lists filtered and sorted through the query string, read through the
// generic resource pattern on a few resources of different column types.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Both tests read the one set of rows that SetUpTestSuite writes, so neither may change them: the
// expected ids are fixed text such as "3,4,1,2,5,6". Each test ends by counting the cities
// straight from the database, which shows that SQL carried in a parameter left the table as it
// was.
class ListQuery : public WithMigratedService<ListQuery> {
protected:
    static void SetUpTestSuite() {
        WithMigratedService::SetUpTestSuite();
        // Seeding needs the database of a running service, so it is skipped when the base setup
        // did not start one.
        if (!Running()) return;
        // Three pairs share a prov_id (12, 35 and 0), which gives every sort on that column ties
        // to settle. The last two names both hold "half", but only id 5 has %, _ and a backslash,
        // so a pattern character wrongly taken as a wildcard would bring in extra rows.
        PgExec(Dsn(), R"(INSERT INTO cities (id, city_name, prov_id) VALUES
            (1, 'Bandung', 12), (2, 'Bogor', 12), (3, 'Surabaya', 35), (4, 'Malang', 35),
            (5, 'Half%_Off\Town', 0), (6, 'Halfway', 0))");
        // Articles 3 and 4 share a published_at, for a tie on a time column. Article 2 is the only
        // unpublished one and has the latest time, so a lost is_publish filter would put it first
        // under sort=-published_at.
        PgExec(Dsn(), R"(INSERT INTO articles (id, title, is_publish, published_at, created_at) VALUES
            (1, 'first', true, '2024-01-01 00:00', now()), (2, 'draft', false, '2024-03-01 00:00', now()),
            (3, 'second', true, '2024-02-01 00:00', now()), (4, 'same day', true, '2024-02-01 00:00', now()))");
        // An updated row moves to the end of the table's storage; lists still come by id.
        PgExec(Dsn(), "UPDATE cities SET city_name = 'Bandung' WHERE id = 1");
    }

    // The ids of a list's rows, comma-separated, and its meta record.
    static std::pair<std::string, std::string> Ids(const HttpResponse& r) {
        const auto v = r.Json();
        // The ids are joined in the order the answer gives them, without sorting, so comparing the
        // string checks the order as well as the selection.
        std::string ids;
        // A list without rows does not carry an array here; the ids then stay "", which is what
        // the cases that match nothing expect.
        if (v.at("data").is_array()) {
            for (const auto& row : v.at("data").as_array())
                ids += (ids.empty() ? "" : ",") + std::to_string(row.at("id").to_number<int64_t>());
        }
        // The meta record is compared as text, so the order of its keys counts too, and so does a
        // key that is left out: the empty list's record has no count and no total_page.
        return {ids, boost::json::serialize(v.at("meta"))};
    }
};

constexpr const char* kAll = R"({"limit":10,"page":1,"next_page":1,"previous_page":1,"count":6,"total_page":1})";

}  // namespace

// Sends each target and compares the ids in order, and the meta record where one is given. For
// example, prov_id other than 12 leaves 3,4,5,6; sort=-id turns them into 6,5,4,3; with limit=3
// the second page holds only 3, while count is 4 and total_page 2. An [in] list selects but does
// not order: 4,1,3 comes back as 1,3,4.
TEST_F(ListQuery, FiltersAndOrdersPickTheRowsAndPagingCountsThem) {
    struct Case {
        // Sent as written, so special characters are percent-encoded by hand: %25 is a percent
        // sign, %5C a backslash, %2B a plus.
        const char* target;
        const char* ids;
        const char* meta;  // null: only the ids are checked
    } cases[] = {
        // No parameters: every row, by id, as the table's own paging record counts them.
        {"/cities", "1,2,3,4,5,6", kAll},
        {"/cities?city_name=Bogor&prov_id=1", "1,2,3,4,5,6", kAll},
        // Each operator; an equality without an operator.
        {"/cities?filter[prov_id]=12", "1,2", nullptr},
        {"/cities?filter[prov_id][eq]=35", "3,4", nullptr},
        {"/cities?filter[prov_id][ne]=12", "3,4,5,6", nullptr},
        {"/cities?filter[prov_id][lt]=12", "5,6", nullptr},
        {"/cities?filter[prov_id][lte]=12", "1,2,5,6", nullptr},
        {"/cities?filter[prov_id][gt]=12", "3,4", nullptr},
        {"/cities?filter[prov_id][gte]=12", "1,2,3,4", nullptr},
        {"/cities?filter[id][in]=4,1,3", "1,3,4", nullptr},
        {"/cities?filter[id][in]=6", "6", nullptr},
        {"/cities?filter[city_name]=Malang", "4", nullptr},
        {"/cities?filter[city_name][in]=Malang,Bogor", "2,4", nullptr},
        {"/cities?filter[city_name][contains]=bO", "2", nullptr},
        {"/cities?filter[city_name][contains]=half", "5,6", nullptr},
        // %, _ and \ are taken literally.
        {"/cities?filter[city_name][contains]=%25", "5", nullptr},
        {"/cities?filter[city_name][contains]=%25_", "5", nullptr},
        {"/cities?filter[city_name][contains]=f_", "", nullptr},
        {"/cities?filter[city_name][contains]=%5C", "5", nullptr},
        {"/cities?filter[city_name][null]=false", "1,2,3,4,5,6", nullptr},
        // Filters combine with AND; one that matches nothing is an empty list.
        {"/cities?filter[prov_id]=12&filter[id][gt]=1", "2", nullptr},
        {"/cities?filter[city_name][null]=true", "", R"({"limit":10,"page":1,"next_page":2,"previous_page":1})"},
        {"/cities?filter[city_name]=%27%3B%20DROP%20TABLE%20cities%3B%20--", "", nullptr},
        // Orders: ties fall back on the id, ascending.
        {"/cities?sort=-prov_id", "3,4,1,2,5,6", nullptr},
        {"/cities?sort=-prov_id,-id", "4,3,2,1,6,5", nullptr},
        {"/cities?sort=prov_id", "5,6,1,2,3,4", nullptr},
        {"/cities?sort=-id", "6,5,4,3,2,1", nullptr},
        // Paging applies to the filtered, ordered rows and counts them.
        {"/cities?filter[prov_id][ne]=12&sort=-id&limit=3&page=2", "3",
         R"({"limit":3,"page":2,"next_page":2,"previous_page":1,"count":4,"total_page":2})"},
        {"/cities?filter[prov_id][ne]=12&limit=-1", "3,4,5,6",
         R"({"limit":-1,"page":1,"next_page":2,"previous_page":1,"count":4,"total_page":-4})"},
        // Booleans and times (the clock time of a timestamp; the instant of a stamp).
        {"/articles?filter[is_publish]=true&sort=-published_at", "3,4,1", nullptr},
        {"/articles?filter[is_publish]=false", "2", nullptr},
        {"/articles?filter[published_at][gte]=2024-02-01T00:00:00Z", "2,3,4", nullptr},
        {"/articles?filter[published_at][lt]=2024-02-01T00:00:00Z", "1", nullptr},
        {"/articles?filter[published_at]=2024-02-01T00:00:00%2B00:00&sort=-id", "4,3", nullptr},
        {"/articles?filter[created_at][lt]=2999-01-01T00:00:00Z&filter[title][contains]=d", "2,3,4", nullptr},
    };
    HttpClient c(Port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        auto r = c.Get(k.target);
        // An assertion rather than an expectation, because an error body has no "data" or "meta"
        // and Ids would throw on it. The first bad status therefore ends the whole test, and the
        // later cases do not run.
        ASSERT_EQ(r.status, 200) << r.body;
        const auto [ids, meta] = Ids(r);
        EXPECT_EQ(ids, k.ids);
        // The check is needed because comparing a std::string with a null char pointer is
        // undefined.
        if (k.meta) {
            EXPECT_EQ(meta, k.meta);
        }
    }
    // Asked of the database directly, after the case whose city_name value spells out a DROP
    // TABLE: that text was only compared with the names.
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM cities"), "6");
}

// Each bad parameter must give a 400 whose message starts with the parameter's decoded name. The
// plain form counts as eq, so filter[id]=1 with filter[id][eq]=2 is a repeat. A trailing comma
// leaves an empty last item, which is refused rather than dropped. 3000000000 is above 2147483647,
// the largest 32-bit integer, and is refused for prov_id.
TEST_F(ListQuery, AParameterThatDoesNotReadIsRefusedByName) {
    struct Case {
        const char* target;
        // The plain text of the message, before JSON escaping.
        const char* message;
    } cases[] = {
        {"/cities?filter[nope]=1", R"(filter[nope]: no column "nope")"},
        {"/cities?filter[CityName]=x", R"(filter[CityName]: no column "CityName")"},
        {"/cities?filter[id%3Bdrop%20table%20cities]=1", R"(filter[id;drop table cities]: no column "id;drop table cities")"},
        {"/cities?filter[id]=abc", R"(filter[id]: "abc" is not an integer)"},
        {"/cities?filter[id][gt]=99999999999999999999", R"(filter[id][gt]: "99999999999999999999" is not an integer)"},
        {"/cities?filter[prov_id]=3000000000", R"(filter[prov_id]: "3000000000" is not an integer)"},
        {"/cities?filter[id][in]=1,x", R"(filter[id][in]: "x" is not an integer)"},
        {"/cities?filter[id][in]=1,", R"(filter[id][in]: "" is not an integer)"},
        {"/articles?filter[is_publish]=yes", R"(filter[is_publish]: "yes" is not a boolean (true or false))"},
        {"/articles?filter[published_at]=2024-01-01", R"(filter[published_at]: "2024-01-01" is not a time (RFC 3339))"},
        {"/cities?filter[id][like]=1", R"(filter[id][like]: no operator "like")"},
        {"/cities?filter[id][contains]=1", R"(filter[id][contains]: "contains" applies to text columns only)"},
        {"/articles?filter[is_publish][gt]=true", R"(filter[is_publish][gt]: "gt" does not apply to a boolean column)"},
        {"/cities?filter[id][null]=maybe", R"(filter[id][null]: "maybe" is not true or false)"},
        {"/cities?filter[id=1", "filter[id: not a filter; use filter[column] or filter[column][operator]"},
        {"/cities?filter[]=1", "filter[]: not a filter; use filter[column] or filter[column][operator]"},
        {"/cities?filter[id][gt][x]=1", "filter[id][gt][x]: not a filter; use filter[column] or filter[column][operator]"},
        {"/cities?filter[id]=1&filter[id][eq]=2", "filter[id][eq]: given more than once"},
        {"/cities?filter[id][null]=true&filter[id][null]=false", "filter[id][null]: given more than once"},
        {"/cities?sort=nope", R"(sort: no column "nope")"},
        {"/cities?sort=id,", R"(sort: no column "")"},
        {"/cities?sort=id&sort=-id", "sort: given more than once"},
        {"/cities?sort=prov_id,-prov_id", R"(sort: column "prov_id" given more than once)"},
        // Bytes the database would refuse as text.
        {"/cities?filter[city_name]=%FF", "filter[city_name]: the value is not UTF-8 text without NUL bytes"},
        {"/cities?filter[city_name][contains]=%00", "filter[city_name][contains]: the value is not UTF-8 text without NUL bytes"},
    };
    HttpClient c(Port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        auto r = c.Get(k.target);
        // Only an expectation: the body check does not depend on it, so one wrong answer does not
        // hide the cases after it.
        EXPECT_EQ(r.status, 400);
        // The whole body is compared, so nothing may follow the messages. Serializing the message
        // escapes its quotes: "abc" appears in the body as \"abc\".
        EXPECT_EQ(r.body, std::string(R"({"success":false,"code":400,"messages":[)") +
                              boost::json::serialize(boost::json::value(k.message)) + "]}");
    }
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM cities"), "6");
}
