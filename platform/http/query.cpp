#include "platform/http/query.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace platform::http {

namespace urls = boost::urls;

namespace {

constexpr auto kQueryChars = urls::pchars + '/' + '?';
const urls::encoding_opts kForm(/*space_as_plus=*/true);

bool EscapeAt(std::string_view s, size_t i) {
    return s[i] == '%' && s.size() - i >= 3 && urls::grammar::hexdig_chars(s[i + 1]) &&
           urls::grammar::hexdig_chars(s[i + 2]);
}

// `query` with every byte that a query may not hold as it is escaped: a
// '%' that starts no escape and raw blanks, quotes, '#' or non-ASCII bytes.
// Decoding gives back the bytes as they were sent.
std::string EscapeStrays(std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size() + 16);
    for (size_t i = 0; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (c == '&' || EscapeAt(query, i) || (c != '%' && kQueryChars(query[i]))) {
            out.push_back(query[i]);
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// Calls `f(key, value)` with the encoded parameters of `query` until it returns true.
// parse_query of Boost 1.81 takes the length of the text it keeps from a
// terminating NUL, not from its argument (boostorg/url#757): it is given a
// NUL-terminated copy, whose bytes hold no NUL once they parse.
template <class F>
void ForEachParam(std::string_view query, F&& f) {
    std::string text(query);
    auto params = urls::parse_query(text);
    if (!params) {
        text = EscapeStrays(query);
        params = urls::parse_query(text);
    }
    if (!params) return;  // unreachable: every byte is valid now
    for (const urls::param_pct_view p : *params) {
        if (p.key.empty() && !p.has_value) continue;
        if (f(p.key, p.value)) return;
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    ForEachParam(query, [&](urls::pct_string_view key, urls::pct_string_view value) {
        out.emplace_back(key.decode(kForm), value.decode(kForm));
        return false;
    });
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    std::optional<std::string> out;
    ForEachParam(query, [&](urls::pct_string_view key, urls::pct_string_view value) {
        if (urls::decode_view(key, kForm) != name) return false;
        out = value.decode(kForm);
        return true;
    });
    return out;
}

}  // namespace platform::http
