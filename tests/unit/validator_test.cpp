#include "app/module/articles/articles.module.hpp"
#include "app/module/cities/cities.module.hpp"
#include "app/module/users/users.module.hpp"
#include "utils/response/response.hpp"
#include "utils/validator/validator.hpp"

#include <gtest/gtest.h>

namespace v = utils::validator;
using app::module::articles::ArticlesCreateRequest;
using app::module::cities::CitiesCreateRequest;
using app::module::cities::CitiesUpdateRequest;
using app::module::users::UsersCreateRequest;

namespace {

// The messages of a failed validation, keyed as the answer shows them.
std::map<std::string, std::string> Messages(const platform::Err& e) {
    std::map<std::string, std::string> out;
    if (const auto* ve = e.As<v::ValidationErrors>())
        for (const auto& fe : ve->Errors) out[fe.Namespace] = v::Trans.Translate(fe);
    return utils::response::removeTopStruct(out);
}

UsersCreateRequest ValidUser() {
    UsersCreateRequest u;
    platform::json::Read(R"({"username":"admin2","email":"a@b.co","fullname":"f","address":"a","phone_number":"1",
        "work_type":"w","gender_type":"g","identity_type":"i","identity_number":"n","date_of_birth":"d",
        "last_education":"l","keycloak_id":"k","user_role_id":1,"status_id":1,"user_levels_id":1,"created_by_id":1,
        "profile_picture_path":"p","is_active":true})",
                         u, "UsersCreateRequest");
    return u;
}

}  // namespace

TEST(Validate, RequiredRejectsEveryZeroValue) {
    CitiesCreateRequest empty;
    EXPECT_EQ(Messages(v::Validate(empty)),
              (std::map<std::string, std::string>{{"CityName", "CityName is a required field"},
                                                  {"ProvId", "ProvId is a required field"}}));
    ArticlesCreateRequest a;
    platform::json::Read(R"({"is_active":false,"share_count":0})", a, "ArticlesCreateRequest");
    auto m = Messages(v::Validate(a));
    EXPECT_EQ(m.size(), 17u);
    EXPECT_EQ(m["IsActive"], "IsActive is a required field");
    EXPECT_EQ(m["ShareCount"], "ShareCount is a required field");
    EXPECT_EQ(m["PublishedAt"], "PublishedAt is a required field");
}

TEST(Validate, UpdateRequiresIdButNotTheTimeStamps) {
    CitiesUpdateRequest u;
    platform::json::Read(R"({"city_name":"x","prov_id":2})", u, "CitiesUpdateRequest");
    const platform::Err e = v::Validate(u);
    EXPECT_EQ(Messages(e), (std::map<std::string, std::string>{{"ID", "ID is a required field"}}));
    EXPECT_EQ(e.As<v::ValidationErrors>()->Errors[0].Namespace, "CitiesUpdateRequest.ID");
}

TEST(Validate, UserRulesAfterRequired) {
    struct Case {
        const char *username, *email;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"admin2", "a@b.co", {}},
        {"first.last9", "x.y+z@mail.example.org", {}},
        {"Admin", "a@b.co", {{"Username", "Username must be a lowercase string"}}},
        {"ädmin", "a@b.co", {}},
        {"Ädmin", "a@b.co", {{"Username", "Username must be a lowercase string"}}},
        {"", "", {{"Username", "Username is a required field"}, {"Email", "Email is a required field"}}},
        {"admin", "not-an-address", {{"Email", "Email must be a valid email address"}}},
        {"admin", "a@", {{"Email", "Email must be a valid email address"}}},
        {"admin", "@b.co", {{"Email", "Email must be a valid email address"}}},
        {"admin", "a b@c.co", {{"Email", "Email must be a valid email address"}}},
        {"admin", "a..b@c.co", {{"Email", "Email must be a valid email address"}}},
        {"admin", "a@-c.co", {{"Email", "Email must be a valid email address"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.username) + " / " + c.email);
        UsersCreateRequest u = ValidUser();
        u.row.Username = c.username;
        u.row.Email = c.email;
        EXPECT_EQ(Messages(v::Validate(u)), c.want);
    }
}

TEST(MediaType, ReducesContentTypes) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"application/json", "application/json"},
        {"Application/JSON; charset=utf-8", "application/json"},
        {"application/vnd.api+json", "application/json"},
        {"text/plain", "text/plain"},
        {"", ""},
        {"multipart/form-data; boundary=x", "multipart/form-data"},
    };
    for (const auto& c : cases) EXPECT_EQ(v::MediaType(c.in), c.want) << c.in;
}

TEST(FormValues, AssignByFieldNameWithoutCase) {
    CitiesCreateRequest c;
    ASSERT_FALSE(v::ReadNamedValues(platform::http::QueryPairs("cityname=Bandung+Kota&PROVID=12&city_name=ignored"), c, "schema: "));
    EXPECT_EQ(c.row.CityName, "Bandung Kota");
    EXPECT_EQ(c.row.ProvId, 12);

    CitiesCreateRequest d;
    ASSERT_FALSE(v::ReadNamedValues(platform::http::QueryPairs("CityName=&ProvId="), d, "schema: "));
    EXPECT_EQ(d.row.ProvId, 0);

    CitiesCreateRequest e;
    const platform::Err err = v::ReadNamedValues(platform::http::QueryPairs("ProvId=abc"), e, "schema: ");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("schema: ", 0), 0u) << err.Text();
}

TEST(XmlValues, AssignTheRootElementsChildren) {
    std::vector<std::pair<std::string, std::string>> fields;
    ASSERT_FALSE(platform::xml::RootChildren(
        R"(<?xml version="1.0"?><CitiesCreateRequest a="1"><CityName>A &amp; B</CityName><!-- c --><ProvId>7</ProvId><Extra/></CitiesCreateRequest>)",
        fields));
    CitiesCreateRequest c;
    ASSERT_FALSE(v::ReadNamedValues(fields, c, "failed to unmarshal: "));
    EXPECT_EQ(c.row.CityName, "A & B");
    EXPECT_EQ(c.row.ProvId, 7);
}

TEST(RemoveTopStruct, DropsTheRecordName) {
    EXPECT_EQ(utils::response::removeTopStruct({{"A.B", "1"}, {"plain", "2"}, {"A.C.D", "3"}}),
              (std::map<std::string, std::string>{{"B", "1"}, {"plain", "2"}, {"C.D", "3"}}));
}
