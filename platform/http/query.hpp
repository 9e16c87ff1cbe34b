// Query strings and application/x-www-form-urlencoded bodies ("a=1&b=x+y"),
// read with Boost.URL's parameter views: '&' separates the parameters, the
// first '=' a name from its value, '+' is a blank and %XX a byte. Empty
// parameters are skipped; a '%' that does not start an escape, and any
// character a URL may not hold raw, stand for themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// The parameters, decoded, in order; one without '=' has the empty value.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query);
// The value of the first parameter whose decoded name is `name`.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

}  // namespace platform::http
