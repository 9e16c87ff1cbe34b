/*
 * Checks values against rules given by name, words the failures, and converts request text into
 * typed values. Passes picks the check by rule and value type, and a failed check is described by
 * a FieldError that Translate or ValidationErrors::Text turns into words. The email and lowercase
 * rules also exist as regular expressions, so a change to a rule has to reach both forms. The
 * translator, the locale and the patterns are built once and then only read.
 */
#include "utils/validator/validator.hpp"

#include "platform/core/text.hpp"
#include "platform/core/utf8.hpp"

#include <charconv>
#include <cstdio>
#include <clocale>
#include <cwctype>
#include <limits>

namespace utils::validator {

namespace {

const Translator& EnglishTranslator() {
    static const Translator t = [] {
        Translator tr;
        tr.Register("required", "{0} is a required field");
        tr.Register("email", "{0} must be a valid email address");
        tr.Register("lowercase", "{0} must be a lowercase string");
        return tr;
    }();
    return t;
}

// A locale object of its own leaves the process's global locale alone. It is null where C.UTF-8 is
// not installed, which HasLowerForm checks for, and it is kept until the process ends.
locale_t Utf8Locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The casts matter: isalnum is undefined for negative values, which a plain char can hold. Every
// byte from 0x80 up is accepted, so UTF-8 letters pass without being decoded.
bool IsAtext(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool DotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.') {
            // Reading s[i - 1] is in range because a leading dot was refused above, so i is at
            // least 1 here.
            if (s[i - 1] == '.') return false;
        } else if (!IsAtext(s[i])) {
            return false;
        }
    }
    return true;
}

bool QuotedLocal(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\') {
            // A backslash needs a character to escape before the closing quote. In the four
            // characters "a\" the backslash is at i = 2 and i + 2 reaches the size, so the text is
            // refused.
            if (i + 2 >= s.size()) return false;
            ++i;
        } else if (c == '"' || c == '\r' || c == '\n') {
            return false;
        }
    }
    return true;
}

// Splits at the dots and checks each label. "a..b" and "a." give an empty label and fail, while a
// single label such as "localhost" passes. Lengths are counted in bytes.
bool Hostname(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = d.find('.', start);
        const std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || static_cast<unsigned char>(c) >= 0x80))
                return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Whether the character has a lower-case form other than itself (where the
// C.UTF-8 locale is missing, only A to Z).
bool HasLowerForm(char32_t cp) {
    const locale_t loc = Utf8Locale();
    if (!loc) return cp >= 'A' && cp <= 'Z';
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) != cp;
}

}  // namespace

// Bound while this unit's statics are initialised, so the static initialisers of other units must
// not rely on it.
const Translator& Trans = EnglishTranslator();

// A tag with no registered message gets the same general wording as ValidationErrors::Text, so a
// new rule still yields a readable message.
std::string Translator::Translate(const FieldError& fe) const {
    auto it = messages_.find(fe.Tag);
    if (it == messages_.end()) return "Key: '" + fe.Namespace + "' Error:Field validation for '" + fe.Field + "' failed on the '" + fe.Tag + "' tag";
    std::string text = it->second;
    const size_t at = text.find("{0}");
    // Replaced once and not searched again, so a field name that itself contains "{0}" is left as
    // it is.
    if (at != std::string::npos) text.replace(at, 3, fe.Field);
    return text;
}

std::string ValidationErrors::Text() const {
    std::string out;
    for (const auto& fe : Errors) {
        if (!out.empty()) out.push_back('\n');
        out += "Key: '" + fe.Namespace + "' Error:Field validation for '" + fe.Field + "' failed on the '" + fe.Tag + "' tag";
    }
    return out;
}

bool IsEmail(std::string_view s) {
    // The last "@" divides the address, since a quoted local part may contain others:
    // "a@b"@example.com has the local part "a@b".
    const size_t at = s.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
    if (local.empty() || local.size() > 64) return false;
    if (!DotAtom(local) && !QuotedLocal(local)) return false;
    // Only the characters between the brackets are checked, not the form of the address. An empty
    // "[]" is too short for this branch and fails as a host name.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        for (char c : domain.substr(1, domain.size() - 2))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
        return true;
    }
    return Hostname(domain);
}

bool IsLowercase(std::string_view s) {
    if (s.empty()) return false;
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const size_t n = platform::utf8::Decode(s, i, cp);
        if (n == 0) return false;  // invalid text has no lower-case form equal to itself
        if (HasLowerForm(cp)) return false;
        i += n;
    }
    return true;
}

const std::string& EmailPattern() {
    // The local part: 1 to 64 characters before the last "@", a dot-atom or a
    // quoted string; the domain: an address literal, or host name labels of
    // 1 to 63 characters, no "-" first or last, 253 characters in all.
    static const std::string pattern = [] {
        const std::string non_ascii = R"([^\x00-\x7F])";
        const std::string atext = "(?:[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]|" + non_ascii + ")";
        const std::string letter = "(?:[A-Za-z0-9]|" + non_ascii + ")";
        // One letter, up to 61 inner characters and a closing letter make at most 63; the optional
        // group lets a single letter be a label.
        const std::string label = letter + "(?:(?:" + letter + "|-){0,61}" + letter + ")?";
        const std::string quoted = R"("(?:[^"\\\r\n]|\\[\s\S])*")";
        // The lookahead sets the length of the local part and makes the "@" after it the last one,
        // because the alternatives that follow cannot count across their repetitions.
        return R"(^(?=[\s\S]{1,64}@[^@]*$)(?:)" + atext + R"(+(?:\.)" + atext + "+)*|" + quoted + ")@" +
               R"((?:\[[0-9A-Fa-f.:]+\]|(?=[\s\S]{1,253}$))" + label + R"((?:\.)" + label + ")*)$";
    }();
    return pattern;
}

const std::string& LowercasePattern() {
    // Every character of the plane but those with a lower-case form, as runs.
    static const std::string pattern = [] {
        std::string runs;
        const auto put = [&runs](char32_t cp) {
            // Holds a backslash, "u", four digits and the ending null, 7 bytes; this suffices
            // because only values below 0x10000 are put.
            char hex[8];
            std::snprintf(hex, sizeof hex, R"(\u%04X)", static_cast<unsigned>(cp));
            runs += hex;
        };
        char32_t first = 0;
        bool open = false;
        // Goes one past the plane: at 0x10000 upper is false, which closes a run that reaches
        // 0xFFFF.
        for (char32_t cp = 0; cp <= 0x10000; ++cp) {
            // Surrogates are no characters of their own, so they are never looked up and end a
            // run.
            const bool upper = cp < 0x10000 && (cp < 0xD800 || cp > 0xDFFF) && HasLowerForm(cp);
            if (upper && !open) first = cp;
            if (!upper && open) {
                put(first);
                if (cp - 1 != first) {
                    runs += '-';
                    put(cp - 1);
                }
            }
            open = upper;
        }
        return "^[^" + runs + "]+$";
    }();
    return pattern;
}

// Checks the shape and the range of each part, not the calendar: 2024-02-30T00:00:00Z matches, a
// month 13 or a second 60 does not.
const std::string& TimePattern() {
    static const std::string pattern =
        R"(^\d{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\d|3[01])T(?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d(?:\.\d+)?)"
        R"((?:Z|[+-](?:[01]\d|2[0-3]):[0-5]\d)$)";
    return pattern;
}

// Accepts a fraction only if it is all zeros, and an offset only if it is Z or zero, so
// 0001-01-01T00:00:00.5Z does not match.
const std::string& ZeroTimePattern() {
    static const std::string pattern = R"(^0001-01-01T00:00:00(?:\.0+)?(?:Z|[+-]00:00)$)";
    return pattern;
}

// A rule not listed here fails instead of passing unnoticed. The overloads below know only
// "required", which a zero number, false or a zero time does not meet.
bool Passes(std::string_view rule, const std::string& v) {
    if (rule == "required") return !v.empty();
    if (rule == "email") return IsEmail(v);
    if (rule == "lowercase") return IsLowercase(v);
    return false;
}
bool Passes(std::string_view rule, int32_t v) { return rule == "required" && v != 0; }
bool Passes(std::string_view rule, uint32_t v) { return rule == "required" && v != 0; }
bool Passes(std::string_view rule, int64_t v) { return rule == "required" && v != 0; }
bool Passes(std::string_view rule, bool v) { return rule == "required" && v; }
bool Passes(std::string_view rule, const platform::Time& v) { return rule == "required" && !v.IsZero(); }

std::string ValueText(const std::string& v) { return v; }
std::string ValueText(int64_t v) { return std::to_string(v); }
std::string ValueText(uint32_t v) { return std::to_string(v); }
std::string ValueText(int32_t v) { return std::to_string(v); }
std::string ValueText(bool v) { return v ? "true" : "false"; }
std::string ValueText(const platform::Time& v) { return platform::FormatRFC3339(v); }

std::string MediaType(std::string_view content_type) {
    std::string m = platform::Lower(platform::Trim(content_type.substr(0, content_type.find(';'))));
    // type/prefix+suffix -> type/suffix
    const size_t slash = m.find('/');
    const size_t plus = m.find('+');
    // In "application/problem+json" the slash is at 11 and the plus at 19, so 8 characters from 12
    // are erased, leaving "application/json".
    if (slash != std::string::npos && plus != std::string::npos && plus > slash) m.erase(slash + 1, plus - slash);
    return m;
}

namespace {
template <class I>
platform::Err ParseInteger(std::string_view text, I& dst) {
    I v{};
    const char* b = text.data();
    const char* e = text.data() + text.size();
    // from_chars takes no leading plus, so it is stepped over here.
    if (!text.empty() && text.front() == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range)
        return platform::MakeError("strconv.ParseInt: parsing \"" + std::string(text) + "\": value out of range");
    // Parsing must use up the whole text: "12a" stops before the end and is refused, as is a lone
    // "+". dst is written only after this check, so a failure leaves it unchanged.
    if (r.ec != std::errc() || r.ptr != e || b == e)
        return platform::MakeError("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
    dst = v;
    return {};
}
}  // namespace

platform::Err AssignText(std::string_view text, std::string& dst) {
    dst = platform::json::ValidUtf8(text);
    return {};
}
platform::Err AssignText(std::string_view text, int32_t& dst) { return ParseInteger(text, dst); }
platform::Err AssignText(std::string_view text, uint32_t& dst) { return ParseInteger(text, dst); }
platform::Err AssignText(std::string_view text, int64_t& dst) { return ParseInteger(text, dst); }
platform::Err AssignText(std::string_view text, bool& dst) {
    if (const auto b = platform::ParseBoolWord(text)) {
        dst = *b;
        return {};
    }
    return platform::MakeError("strconv.ParseBool: parsing \"" + std::string(text) + "\": invalid syntax");
}
platform::Err AssignText(std::string_view text, platform::Time& dst) {
    auto t = platform::ParseRFC3339(text);
    if (!t) return platform::MakeError("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid date-time");
    dst = *t;
    return {};
}

// Being an HttpError, it is answered by the response error handler with 400 instead of the default
// 500.
platform::Err BadPatch(const std::string& why) { return platform::http::HttpError(400, "patch: " + why); }

}  // namespace utils::validator
