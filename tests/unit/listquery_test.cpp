// A list's filters and order as statements: one statement per meaning, a
// bounded number of terms, text the database takes.
#include "utils/listquery/listquery.hpp"

#include "app/database/entity/entities.hpp"
#include "platform/http/error.hpp"
#include "platform/pg/record.hpp"

#include <gtest/gtest.h>

namespace {

const auto& Columns() {
    static const auto columns = platform::pg::Columns<app::database::entity::Cities>();
    return columns;
}

// The page statement a query string makes, or its error.
std::string PageSql(std::string_view query) {
    auto [q, err] = utils::listquery::Read(query, Columns());
    if (err) return "error: " + err.Text();
    return platform::pg::Select("cities", "*", q.selection).page.sql;
}

}  // namespace

TEST(ListQueryShape, OneMeaningMakesOneStatement) {
    const std::pair<const char*, const char*> same[] = {
        {"filter[prov_id]=1&filter[city_name]=x", "filter[city_name]=x&filter[prov_id]=1"},
        {"filter[id][gt]=1&filter[id][lt]=9&filter[prov_id]=2", "filter[prov_id]=2&filter[id][lt]=9&filter[id][gt]=1"},
        {"sort=-prov_id,id", "sort=-prov_id,id,city_name"},  // nothing after the id changes the order
        {"sort=id", "sort=id,-prov_id,city_name"},
    };
    for (const auto& [a, b] : same) {
        SCOPED_TRACE(std::string(a) + " | " + b);
        EXPECT_EQ(PageSql(a), PageSql(b));
        EXPECT_EQ(PageSql(a).find("error"), std::string::npos);
    }
    // The values follow their conditions.
    auto [q, err] = utils::listquery::Read("filter[prov_id]=7&filter[city_name]=x", Columns());
    ASSERT_FALSE(err);
    ASSERT_EQ(q.selection.where.size(), 2u);
    EXPECT_EQ(q.selection.where[0].column, "city_name");
    EXPECT_EQ(q.values.Lengths(), (std::vector<int>{1, 4}));
}

TEST(ListQueryShape, RefusesWhatWouldMultiplyStatementsAndBytesTheDatabaseRefuses) {
    const std::pair<std::string, std::string> cases[] = {
        {"sort=id,id", R"(sort: column "id" given more than once)"},
        {"sort=prov_id,-prov_id", R"(sort: column "prov_id" given more than once)"},
        {"sort=city_name,prov_id,-city_name", R"(sort: column "city_name" given more than once)"},
        {"filter[id][gt]=1&filter[id][lt]=2&filter[id][gte]=1&filter[id][lte]=2&filter[id][ne]=3&filter[id][in]=1"
         "&filter[id]=1&filter[prov_id][gt]=1&filter[prov_id][lt]=2&filter[prov_id][gte]=1&filter[prov_id][lte]=2"
         "&filter[prov_id][ne]=3&filter[prov_id][in]=1&filter[prov_id]=1&filter[city_name]=x&filter[city_name][ne]=y"
         "&filter[city_name][contains]=z",
         "filter[city_name][contains]: more than 16 filters"},
        {"filter[city_name]=%FF", "filter[city_name]: the value is not UTF-8 text without NUL bytes"},
        {"filter[city_name]=a%00b", "filter[city_name]: the value is not UTF-8 text without NUL bytes"},
        {"filter[city_name][contains]=%C3", "filter[city_name][contains]: the value is not UTF-8 text without NUL bytes"},
        {"filter[city_name][in]=a,%FE", "filter[city_name][in]: the value is not UTF-8 text without NUL bytes"},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        auto [q, err] = utils::listquery::Read(query, Columns());
        ASSERT_TRUE(err);
        const auto* h = err.As<platform::http::HttpError>();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->Status(), 400);
        EXPECT_EQ(err.Text(), message);
    }
    // UTF-8 text is fine; four sort columns are, five are not.
    EXPECT_EQ(PageSql("sort=city_name,-prov_id&filter[city_name]=%C3%84").find("error"), std::string::npos);
    static const auto articles = platform::pg::Columns<app::database::entity::Articles>();
    EXPECT_FALSE(utils::listquery::Read("sort=title,-slug,type_id,tags", articles).second);
    EXPECT_EQ(utils::listquery::Read("sort=title,-slug,type_id,tags,status_id", articles).second.Text(),
              "sort: more than 4 columns");
}
