// Query strings and urlencoded form bodies: splitting, '+' and %XX, and what
// becomes of escapes that are not escapes.
#include "platform/http/query.hpp"

#include <gtest/gtest.h>

namespace http = platform::http;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(QueryString, SplitsAndDecodes) {
    struct Case {
        std::string_view query;
        Pairs pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"a=&=x", {{"a", ""}, {"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}},
        {"q=x+y%20z&a+b=++", {{"q", "x y z"}, {"a b", "  "}}},
        {"k%2Bey=%2B&%26=%3D", {{"k+ey", "+"}, {"&", "="}}},
        {"a=%2526", {{"a", "%26"}}},
        {"a=%e2%82%AC", {{"a", "\xE2\x82\xAC"}}},
        {"a=%00b", {{"a", std::string("\0b", 2)}}},
        // Not escapes: kept as they are.
        {"a=%zz&b=%&c=%4", {{"a", "%zz"}, {"b", "%"}, {"c", "%4"}}},
        {"a=%4%41&b=%%41&c=%G1", {{"a", "%4A"}, {"b", "%A"}, {"c", "%G1"}}},
        {"%=%2", {{"%", "%2"}}},
        // Characters a URL may not hold raw are taken as they are.
        {"a=x y&b=\xC3\xA9&c=1#f&d=\"<>\\^`{|}", {{"a", "x y"}, {"b", "\xC3\xA9"}, {"c", "1#f"}, {"d", "\"<>\\^`{|}"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(http::QueryPairs(c.query), c.pairs) << c.query;

    // A query is a view into the request: nothing past its end is read.
    const std::string_view target = "/cities?a=12&b=2";
    EXPECT_EQ(http::QueryPairs(target.substr(8, 3)), (Pairs{{"a", "1"}}));
    EXPECT_EQ(http::QueryValue(target.substr(8, 3), "a"), "1");
}

TEST(QueryString, ValueOfTheFirstParameterByDecodedName) {
    struct Case {
        std::string_view query, name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"a=1&a=2", "a", "1"},
        {"A=1", "a", std::nullopt},
        {"b=1", "a", std::nullopt},
        {"a", "a", ""},
        {"x=1&a&a=2", "a", ""},
        {"&&", "", std::nullopt},
        {"", "", std::nullopt},
        {"=x", "", "x"},
        {"%61=1", "a", "1"},
        {"a+b=1", "a b", "1"},
        {"k%2Bey=%2B", "k+ey", "+"},
        {"%zz=1", "%zz", "1"},
        {"limit=%2B2&page=%", "page", "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::QueryValue(c.query, c.name), c.value) << c.query << " " << c.name;
}

}  // namespace
