// The seventeen resources, each driven through list, read, create, update
// and delete against a real database, plus the cases where one differs.
#include "app/module/registry.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace testing_support;

namespace {

// What a client knows of a resource: its path, its name, and the fields of
// its create request (name:type with s text, i integer, b flag, t time).
struct Resource {
    std::string path;
    std::string name;
    // Space-separated items in record order, such as "Username:s"; `Fields` splits them again.
    std::string fields;
    bool timestamps;
};

// Every resource of the registry, in route order.
const std::vector<Resource>& AllResources() {
    // Built once, on first use, and kept to the end of the program, so references into it, such as
    // those `Find` returns, stay valid.
    static const std::vector<Resource> all = [] {
        std::vector<Resource> out;
        app::module::resource::ForEach(app::module::RoutedResources{}, [&]<class E>() {
            using R = typename E::Resource;
            Resource r{std::string(R::BasePath), std::string(R::Name), {}, false};
            // The pointer serves only to carry the field's type into the lambda; it is never read
            // through.
            platform::record::ForEachFieldType<typename R::Row>([&](const platform::record::Field& f, const auto* p) {
                using M = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
                // Must stand before the return below, which skips CreatedAt.
                if (f.name == "CreatedAt") r.timestamps = true;
                // These are not part of a create body: the tests never send them on create, and
                // expect them in the answers.
                if (f.name == "ID" || f.name == "CreatedAt" || f.name == "UpdatedAt") return;
                char kind = 's';
                // The flag test comes first because bool is an integral type too and would
                // otherwise become 'i'. A type that fits none of the three stays 's'.
                if constexpr (std::is_same_v<M, bool>) kind = 'b';
                else if constexpr (std::is_integral_v<M>) kind = 'i';
                else if constexpr (std::is_same_v<M, platform::Time>) kind = 't';
                r.fields += (r.fields.empty() ? "" : " ") + std::string(f.name) + ":" + kind;
            });
            out.push_back(std::move(r));
        });
        return out;
    }();
    return all;
}

struct Field {
    // `name` is the record's field name, which validation messages use; `key` is its JSON and
    // column form, such as IsAdminEnabled and is_admin_enabled.
    std::string name, key;
    char type;
};

std::vector<Field> Fields(const Resource& r) {
    std::vector<Field> out;
    std::istringstream in{r.fields};
    std::string item;
    while (in >> item) {
        // For "IsEnabled:b" the colon is at 9, so the name is the nine characters before it and
        // the type is the one at 10.
        const size_t colon = item.find(':');
        out.push_back(Field{item.substr(0, colon), platform::record::SnakeCase(item.substr(0, colon)), item[colon + 1]});
    }
    return out;
}

// A valid body; `tag` makes text values distinct between rows.
boost::json::object Body(const Resource& r, const std::string& tag) {
    boost::json::object o;
    for (const auto& f : Fields(r)) {
        // Numbers are 7 and flags true because a required field refuses 0 and false. Only text
        // depends on `tag`: slug with "same" becomes "slug-same".
        switch (f.type) {
            case 's': o[f.key] = f.key + "-" + tag; break;
            case 'i': o[f.key] = 7; break;
            case 'b': o[f.key] = true; break;
            case 't': o[f.key] = "2024-03-07T10:00:00+07:00"; break;
        }
    }
    // The general text, such as "email-a", has no @ and would fail the address rule. The key is
    // tested first so that resources without it do not gain one.
    if (o.contains("email")) o["email"] = "user" + tag + "@example.com";
    if (o.contains("username")) o["username"] = "user." + tag;
    return o;
}

// The path without its leading slash and with underscores for hyphens: "/article-files" gives
// "article_files".
std::string Table(const Resource& r) {
    std::string t = std::string(r.path).substr(1);
    for (char& c : t)
        if (c == '-') c = '_';
    return t;
}


// One migrated service serves the tests of this fixture, and each resource of the registry is a
// parameter. `LifeCycle` counts rows, so it needs its resource's table empty when it starts.
class Resources : public WithMigratedService<Resources, ::testing::TestWithParam<Resource>> {};

}  // namespace

TEST_P(Resources, LifeCycle) {
    const Resource& res = GetParam();
    const std::string base = res.path;
    const std::string name = res.name;
    HttpClient c(Port());

    // An empty table lists as null data with the paging record of no rows.
    auto empty = c.Get(base);
    ASSERT_EQ(empty.status, 200) << empty.body;
    // Compared as text, so the absence of "count" and "total_page", which the filled list below
    // does have, is checked as well.
    EXPECT_EQ(empty.body, R"({"success":false,"code":200,"messages":[")" + name +
                              R"( list successfully retrieved"],"data":null,"meta":{"limit":10,"page":1,"next_page":2,"previous_page":1}})");

    // An empty body names every required field with its record field name.
    auto invalid = c.Json("POST", base, "{}");
    EXPECT_EQ(invalid.status, 422);
    boost::json::object want;
    // All failures come together in one object, the first message. Comparing objects ignores the
    // order of keys, so `want` may be filled in any order.
    for (const auto& f : Fields(res)) want[f.name] = f.name + " is a required field";
    EXPECT_EQ(invalid.Json().at("messages").at(0).as_object(), want);
    // The refused create must have stored nothing.
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM " + Table(res)), "0");

    // Create answers without data.
    auto created = c.Json("POST", base, boost::json::serialize(Body(res, "a")));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"success":false,"code":200,"messages":[")" + name + R"( successfully created"]})");
    // A second row gives the list a second page, and shows at the end that a delete takes only its
    // own row.
    ASSERT_EQ(c.Json("POST", base, boost::json::serialize(Body(res, "b"))).status, 200);
    // Create tells no id, so it is read from the table. The lowest one belongs to the row tagged
    // "a", which the reads below compare with.
    const std::string id = PgValue(Dsn(), "SELECT min(id) FROM " + Table(res));

    // Extra query parameters change nothing.
    auto list = c.Get(base + "?limit=1&page=2&city_name=zzz&prov_id=99");
    ASSERT_EQ(list.status, 200);
    auto lj = list.Json();
    EXPECT_EQ(lj.at("data").as_array().size(), 1u);
    // Two rows at one per page make two pages. On the last page next_page stays at 2 instead of
    // going to 3, and a count of 2 shows that city_name and prov_id did not filter.
    EXPECT_EQ(boost::json::serialize(lj.at("meta")), R"({"limit":1,"page":2,"next_page":2,"previous_page":1,"count":2,"total_page":2})");

    // Read: every column, in table order.
    auto one = c.Get(base + "/" + id);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(Message(one), name + " successfully retrieved");
    // Kept in a variable because `data` refers into it; a reference into the temporary would
    // dangle.
    const boost::json::value one_json = one.Json();
    const auto& data = one_json.at("data").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : data) keys.emplace_back(kv.key());
    std::vector<std::string> want_keys{"id"};
    for (const auto& f : Fields(res)) want_keys.push_back(f.key);
    if (res.timestamps) {
        want_keys.push_back("created_at");
        want_keys.push_back("updated_at");
        // Until the first update both times are the same.
        EXPECT_EQ(data.at("created_at"), data.at("updated_at"));
    }
    // Vectors are compared, so the order of the keys counts, with the two times last.
    EXPECT_EQ(keys, want_keys);
    for (const auto& f : Fields(res)) {
        // The value was sent as 10:00 at +07:00. As an instant that would read back as 03:00Z, but
        // the offset is dropped and 10:00 stays.
        if (f.type == 't') {
            EXPECT_EQ(data.at(f.key), "2024-03-07T10:00:00Z");  // the clock time, read back as UTC
        } else {
            EXPECT_EQ(data.at(f.key), Body(res, "a").at(f.key)) << f.key;
        }
    }

    // Reads of ids that are not there, or not ids.
    EXPECT_EQ(Message(c.Get(base + "/999999")), "record not found");
    EXPECT_EQ(Message(c.Get(base + "/0")), "record not found");
    EXPECT_EQ(Message(c.Get(base + "/abc")), "strconv.ParseUint: parsing \"abc\": invalid syntax");
    EXPECT_EQ(Message(c.Get(base + "/-1")), "strconv.ParseUint: parsing \"-1\": invalid syntax");
    // 4294967296 is 2^32, one more than an unsigned 32-bit id can hold, so it fails in parsing,
    // while 999999 parses and is merely not found.
    EXPECT_EQ(Message(c.Get(base + "/4294967296")), "strconv.ParseUint: parsing \"4294967296\": value out of range");

    // Update: the body's fields are written; without id in the body it is refused.
    boost::json::object upd = Body(res, "u");
    // The id came from the database as text, but the body needs it as a number.
    upd["id"] = std::stoll(id);
    auto updated = c.Json("PUT", base + "/" + id, boost::json::serialize(upd));
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(Message(updated), name + " successfully updated");
    // A copy, not a reference, so it outlives the temporary answer it is taken from.
    const boost::json::object after = c.Get(base + "/" + id).Json().at("data").as_object();
    for (const auto& f : Fields(res)) {
        // `Body` gives numbers, flags and times the same value for every tag, so only text can
        // show that the update was written.
        if (f.type == 's') {
            EXPECT_EQ(after.at(f.key), upd.at(f.key)) << f.key;
        }
    }
    if (res.timestamps) {
        EXPECT_NE(after.at("updated_at"), after.at("created_at"));
    }

    boost::json::object no_id = Body(res, "n");
    auto refused = c.Json("PUT", base + "/" + id, boost::json::serialize(no_id));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(Message(refused), R"({"ID":"ID is a required field"})");
    // The body still carries the id of an existing row, so this shows that the path's id selects
    // the row and the body's does not stand in for it.
    EXPECT_EQ(Message(c.Json("PUT", base + "/0", boost::json::serialize(upd))), "WHERE conditions required");
    // The body is not JSON either, yet the error is about the path: the id is parsed first.
    EXPECT_EQ(Message(c.Json("PUT", base + "/x", "not json")), "strconv.ParseUint: parsing \"x\": invalid syntax");

    // Delete is physical; deleting what is not there succeeds.
    auto deleted = c.Send("DELETE", base + "/" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(Message(deleted), name + " successfully deleted");
    EXPECT_EQ(Message(c.Get(base + "/" + id)), "record not found");
    EXPECT_EQ(c.Send("DELETE", base + "/" + id).status, 200);
    EXPECT_EQ(c.Send("DELETE", base + "/0").status, 200);
    // The row tagged "b" is left: neither the repeated delete nor the one of id 0 took it.
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM " + Table(res)), "1");
}

// The resource's name becomes the end of the test's name, so a failure shows which resource it
// was.
INSTANTIATE_TEST_SUITE_P(All, Resources, ::testing::ValuesIn(AllResources()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- differences

namespace {
const Resource& Find(const char* name) {
    for (const auto& r : AllResources())
        if (r.name == name) return r;
    // A misspelt name in a test fails at once with that name, instead of returning a reference to
    // nothing.
    throw std::runtime_error(name);
}
}  // namespace

// Runs with TEST_F and so has no parameter: these tests pick their resources with `Find` and must
// not call `GetParam`.
class ResourceDifferences : public Resources {};

TEST_F(ResourceDifferences, UserRules) {
    HttpClient c(Port());
    const Resource& users = Find("Users");
    struct Case {
        const char *username, *email;
        int status;
        // The first message as JSON text: a quoted string on success, an object of field errors on
        // refusal. With two errors the order counts as well, Email before Username.
        const char* messages;
    } cases[] = {
        {"Admin", "a@b.co", 422, R"({"Username":"Username must be a lowercase string"})"},
        {"admin2", "a@b.co", 200, R"("Users successfully created")"},
        {"admin2", "not-an-address", 422, R"({"Email":"Email must be a valid email address"})"},
        {"admin3", "", 422, R"({"Email":"Email is a required field"})"},
        {"", "Not Mail", 422, R"({"Email":"Email must be a valid email address","Username":"Username is a required field"})"},
        // Neither is unique.
        {"admin2", "a@b.co", 200, R"("Users successfully created")"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.username) + " " + k.email);
        // Starts from a valid body, so only the two fields replaced below can cause a refusal.
        auto body = Body(users, "x");
        body["username"] = k.username;
        body["email"] = k.email;
        auto r = c.Json("POST", "/users", boost::json::serialize(body));
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(boost::json::serialize(r.Json().at("messages").at(0)), k.messages);
    }
}

TEST_F(ResourceDifferences, TextPixelFieldsRefuseNumbersBeforeValidation) {
    HttpClient c(Port());
    // A number does not decode into a text field, so the answer is 500 and names that key. The
    // other required fields are missing too, but their rules are not reached.
    auto r = c.Json("POST", "/article-files", R"({"width_pixel":640})");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(Message(r).find("width_pixel"), std::string::npos) << r.body;
    auto body = Body(Find("ArticleFiles"), "p");
    // The same kind of value sent as text is accepted.
    body["height_pixel"] = "480";
    EXPECT_EQ(c.Json("POST", "/article-files", boost::json::serialize(body)).status, 200);
}

TEST_F(ResourceDifferences, UnknownKeysAreIgnoredAndLinksAreNotChecked) {
    HttpClient c(Port());
    auto mf = Body(Find("MagazineFiles"), "m");
    mf["created_by_id"] = 5;
    mf["magazine_id"] = 424242;  // no such magazine
    EXPECT_EQ(c.Json("POST", "/magazine-files", boost::json::serialize(mf)).status, 200);

    auto d = Body(Find("Districts"), "d");
    // The similar key added next must not fill the missing one, so the error is still that DisNam
    // is required.
    d.erase("dis_nam");
    d["dis_nam_long"] = "x";
    EXPECT_EQ(Message(c.Json("POST", "/districts", boost::json::serialize(d))), R"({"DisNam":"DisNam is a required field"})");

    // Same slug twice, same link twice: both stored.
    for (int i = 0; i < 2; ++i) {
        auto cat = Body(Find("PpidDataCategories"), "same");
        EXPECT_EQ(c.Json("POST", "/ppid-data-categories", boost::json::serialize(cat)).status, 200);
        EXPECT_EQ(c.Json("POST", "/article-category-details", R"({"article_id":9,"category_id":9,"is_active":true})").status,
                  200);
    }
    // The other tests use different tags for the slug and 7 for links, so rows they leave do not
    // enter these two counts.
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(*) FROM ppid_data_categories WHERE slug = 'slug-same'"), "2");
    EXPECT_EQ(PgValue(Dsn(), "SELECT count(DISTINCT id) FROM article_category_details WHERE article_id = 9"), "2");
}

TEST_F(ResourceDifferences, FlagsCannotBeFalse) {
    // The required rule takes a field's zero value as missing, so an explicit false or 0 gets the
    // same answer as no field at all.
    HttpClient c(Port());
    struct Case {
        const char* resource;
        const char* key;
        const char* field;
    } cases[] = {
        {"UserRoleAccesses", "is_admin_enabled", "IsAdminEnabled"},
        {"ArticleCategories", "is_enabled", "IsEnabled"},
        {"Magazines", "is_publish", "IsPublish"},
        {"MasterMenus", "parent_menu_id", "ParentMenuId"},
        {"Provinces", "status", "Status"},
    };
    for (const auto& k : cases) {
        const Resource& r = Find(k.resource);
        auto body = Body(r, "f");
        // The type `Body` chose decides which zero value is sent: false for is_publish, 0 for a
        // number such as parent_menu_id.
        if (body.at(k.key).is_bool()) {
            body[k.key] = false;
        } else {
            body[k.key] = 0;
        }
        auto res = c.Json("POST", r.path, boost::json::serialize(body));
        EXPECT_EQ(res.status, 422) << k.resource;
        // The whole message is compared, so the zeroed field must be the only one refused.
        EXPECT_EQ(Message(res), std::string(R"({")") + k.field + R"(":")" + k.field + R"( is a required field"})");
    }
}
