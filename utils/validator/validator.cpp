#include "utils/validator/validator.hpp"

#include "platform/core/text.hpp"
#include "platform/core/utf8.hpp"
#include "platform/http/app.hpp"

#include <charconv>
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

locale_t Utf8Locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool IsAtext(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool DotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.') {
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
            if (i + 2 >= s.size()) return false;
            ++i;
        } else if (c == '"' || c == '\r' || c == '\n') {
            return false;
        }
    }
    return true;
}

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

}  // namespace

const Translator& Trans = EnglishTranslator();

std::string Translator::Translate(const FieldError& fe) const {
    auto it = messages_.find(fe.Tag);
    if (it == messages_.end()) return "Key: '" + fe.Namespace + "' Error:Field validation for '" + fe.Field + "' failed on the '" + fe.Tag + "' tag";
    std::string text = it->second;
    const size_t at = text.find("{0}");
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
    const size_t at = s.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
    if (local.empty() || local.size() > 64) return false;
    if (!DotAtom(local) && !QuotedLocal(local)) return false;
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        for (char c : domain.substr(1, domain.size() - 2))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
        return true;
    }
    return Hostname(domain);
}

bool IsLowercase(std::string_view s) {
    if (s.empty()) return false;
    const locale_t loc = Utf8Locale();
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const size_t n = platform::utf8::Decode(s, i, cp);
        if (n == 0) return false;  // invalid text has no lower-case form equal to itself
        if (loc && static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) != cp) return false;
        if (!loc && cp < 0x80 && cp >= 'A' && cp <= 'Z') return false;
        i += n;
    }
    return true;
}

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
    if (slash != std::string::npos && plus != std::string::npos && plus > slash) m.erase(slash + 1, plus - slash);
    return m;
}

namespace {
template <class I>
platform::Err ParseInteger(std::string_view text, I& dst) {
    I v{};
    const char* b = text.data();
    const char* e = text.data() + text.size();
    if (!text.empty() && text.front() == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range)
        return platform::MakeError("strconv.ParseInt: parsing \"" + std::string(text) + "\": value out of range");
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

std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        out.emplace_back(platform::http::QueryUnescape(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : platform::http::QueryUnescape(pair.substr(eq + 1)));
    }
    return out;
}

// ---------------------------------------------------------------- XML

namespace {

class XmlReader {
public:
    explicit XmlReader(std::string_view s) : s_(s) {}

    platform::Err Read(std::vector<std::pair<std::string, std::string>>& out) {
        SkipMisc();
        if (!At('<')) return Fail("unexpected EOF");
        std::string root;
        bool empty = false;
        if (auto e = StartTag(root, empty)) return e;
        if (!empty) {
            while (true) {
                if (auto e = Text(nullptr)) return e;
                if (Starts("</")) {
                    std::string name;
                    if (auto e = EndTag(name)) return e;
                    if (name != root) return Fail("element <" + root + "> closed by </" + name + ">");
                    break;
                }
                std::string child;
                bool child_empty = false;
                if (auto e = StartTag(child, child_empty)) return e;
                std::string text;
                if (!child_empty) {
                    if (auto e = Content(child, text, 1)) return e;
                }
                out.emplace_back(child, text);
            }
        }
        SkipMisc();
        if (pos_ != s_.size()) return Fail("unexpected content after the root element");
        return {};
    }

private:
    platform::Err Fail(const std::string& what) {
        return platform::MakeError("failed to unmarshal: XML syntax error on offset " + std::to_string(pos_) + ": " + what);
    }
    bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool Starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
    void SkipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Prolog, comments, processing instructions and white space.
    void SkipMisc() {
        while (true) {
            SkipSpace();
            if (Starts("<?")) {
                const size_t e = s_.find("?>", pos_);
                pos_ = e == std::string_view::npos ? s_.size() : e + 2;
            } else if (Starts("<!--")) {
                const size_t e = s_.find("-->", pos_);
                pos_ = e == std::string_view::npos ? s_.size() : e + 3;
            } else if (Starts("<!DOCTYPE")) {
                const size_t e = s_.find('>', pos_);
                pos_ = e == std::string_view::npos ? s_.size() : e + 1;
            } else {
                return;
            }
        }
    }
    bool NameChar(char c) const {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    platform::Err Name(std::string& name) {
        const size_t start = pos_;
        while (pos_ < s_.size() && NameChar(s_[pos_])) ++pos_;
        if (pos_ == start) return Fail("invalid XML name");
        name.assign(s_.substr(start, pos_ - start));
        return {};
    }
    platform::Err StartTag(std::string& name, bool& empty) {
        if (!At('<')) return Fail("expected element");
        ++pos_;
        if (auto e = Name(name)) return e;
        while (true) {
            SkipSpace();
            if (Starts("/>")) {
                pos_ += 2;
                empty = true;
                return {};
            }
            if (At('>')) {
                ++pos_;
                empty = false;
                return {};
            }
            std::string attr;
            if (auto e = Name(attr)) return e;
            SkipSpace();
            if (!At('=')) return Fail("attribute without value");
            ++pos_;
            SkipSpace();
            if (!At('"') && !At('\'')) return Fail("unquoted attribute value");
            const char q = s_[pos_++];
            const size_t e = s_.find(q, pos_);
            if (e == std::string_view::npos) return Fail("unexpected EOF");
            pos_ = e + 1;
        }
    }
    platform::Err EndTag(std::string& name) {
        pos_ += 2;
        if (auto e = Name(name)) return e;
        SkipSpace();
        if (!At('>')) return Fail("invalid end tag");
        ++pos_;
        return {};
    }
    // Character data up to the next tag; appended to `text` when given.
    platform::Err Text(std::string* text) {
        while (pos_ < s_.size()) {
            if (Starts("<![CDATA[")) {
                const size_t e = s_.find("]]>", pos_);
                if (e == std::string_view::npos) return Fail("unexpected EOF in CDATA section");
                if (text) text->append(s_.substr(pos_ + 9, e - pos_ - 9));
                pos_ = e + 3;
                continue;
            }
            if (Starts("<!--")) {
                const size_t e = s_.find("-->", pos_);
                if (e == std::string_view::npos) return Fail("unexpected EOF in comment");
                pos_ = e + 3;
                continue;
            }
            const char c = s_[pos_];
            if (c == '<') return {};
            if (c == '&') {
                const size_t semi = s_.find(';', pos_);
                if (semi == std::string_view::npos || semi - pos_ > 12) return Fail("invalid character entity");
                const std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
                std::string decoded;
                if (ent == "lt") decoded = "<";
                else if (ent == "gt") decoded = ">";
                else if (ent == "amp") decoded = "&";
                else if (ent == "quot") decoded = "\"";
                else if (ent == "apos") decoded = "'";
                else if (ent.size() > 1 && ent[0] == '#') {
                    uint32_t cp = 0;
                    const bool hex = ent[1] == 'x';
                    auto r = std::from_chars(ent.data() + (hex ? 2 : 1), ent.data() + ent.size(), cp, hex ? 16 : 10);
                    if (r.ec != std::errc() || r.ptr != ent.data() + ent.size() || cp == 0 || cp > 0x10FFFF ||
                        (cp >= 0xD800 && cp <= 0xDFFF))
                        return Fail("invalid character entity &" + std::string(ent) + ";");
                    if (cp < 0x80) {
                        decoded.push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        decoded.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                        decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else if (cp < 0x10000) {
                        decoded.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else {
                        decoded.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                        decoded.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                        decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    }
                } else {
                    return Fail("invalid character entity &" + std::string(ent) + ";");
                }
                if (text) text->append(decoded);
                pos_ = semi + 1;
                continue;
            }
            if (text) text->push_back(c);
            ++pos_;
        }
        return Fail("unexpected EOF");
    }
    // The content of an element up to its end tag; nested elements add their text.
    platform::Err Content(const std::string& name, std::string& text, int depth) {
        if (depth > 64) return Fail("elements nested too deeply");
        while (true) {
            if (auto e = Text(&text)) return e;
            if (Starts("</")) {
                std::string end;
                if (auto e = EndTag(end)) return e;
                if (end != name) return Fail("element <" + name + "> closed by </" + end + ">");
                return {};
            }
            std::string child;
            bool empty = false;
            if (auto e = StartTag(child, empty)) return e;
            if (!empty) {
                if (auto e = Content(child, text, depth + 1)) return e;
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

platform::Err ParseXmlFields(std::string_view body, std::vector<std::pair<std::string, std::string>>& out) {
    XmlReader r(body);
    return r.Read(out);
}

}  // namespace utils::validator
