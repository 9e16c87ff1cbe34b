/*
 * Turns CamelCase names into snake_case in one pass, looking one character back and one ahead.
 */
#include "platform/core/record.hpp"

namespace platform::record {

namespace {
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
// Digits count as lower case, so "Sha256Sum" gives "sha256_sum".
bool Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

std::string SnakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (Upper(c)) {
            const bool after_lower = i > 0 && Lower(name[i - 1]);
            // The last capital of a run starts a word when a lower-case letter follows:
            // "HTTPServer" gives "http_server".
            const bool word_start = i > 0 && Upper(name[i - 1]) && i + 1 < name.size() && Lower(name[i + 1]);
            if (after_lower || word_start) out.push_back('_');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace platform::record
