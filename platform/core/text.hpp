// Small text helpers: ASCII case, blanks, boolean words, lists, URLs for logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

// Equal without regard to ASCII letter case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Without the leading and trailing characters of `blanks` (spaces and tabs).
constexpr std::string_view Trim(std::string_view s, std::string_view blanks = " \t") {
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Without leading and trailing white space of any kind.
constexpr std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

// The boolean a word spells: 1 t T TRUE true True, 0 f F FALSE false False.
constexpr std::optional<bool> ParseBoolWord(std::string_view w) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (w == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (w == f) return false;
    return std::nullopt;
}

// The pieces of `s` between the separators; an empty `s` is one empty piece.
inline std::vector<std::string_view> Split(std::string_view s, char separator) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        const size_t at = s.find(separator, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// `url` fit for a log or an error: whatever stands between the scheme's
// "://" (or the start) and the last '@', a user name and password, written as
// "***". A malformed URL is treated alike, so a password it carries never shows.
inline std::string RedactUserInfo(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

}  // namespace platform
