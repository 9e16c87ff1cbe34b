/*
 * Runs a whole XML document through expat and reports each element to a callback as it closes,
 * with its name, depth and text. Read drives a Parser whose static handlers keep a stack of open
 * elements and one shared text buffer; RootChildren and FirstText are callbacks on top of Read. A
 * handler that refuses the input or throws stops expat, and Run then returns the error or throws
 * again. Escape serves the opposite direction, turning plain text into XML text.
 */
#include "platform/xml/xml.hpp"

#include "platform/core/text.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <optional>

namespace platform::xml {

namespace {

// A name as written at `pos` (after any of "</&#"), for error texts.
std::string_view NameAt(std::string_view doc, size_t pos) {
    if (pos > doc.size()) return {};
    // Without a delimiter the search gives npos, and the min below then ends the name at the end
    // of the document.
    const size_t end = doc.find_first_of(" \t\r\n>/;<&", pos);
    return doc.substr(pos, std::min(end, doc.size()) - pos);
}

// Serves one Run. It keeps only a view of the document and a reference to the callback, so both
// must outlive it, and expat holds its address, so it must stay in place.
class Parser {
public:
    Parser(std::string_view doc, const OnElement& on_element)
        : doc_(doc), on_element_(on_element), p_(XML_ParserCreate(nullptr), &XML_ParserFree) {
        if (!p_) throw std::bad_alloc();
        XML_SetUserData(p_.get(), this);
        XML_SetElementHandler(p_.get(), &Parser::Start, &Parser::End);
        XML_SetCharacterDataHandler(p_.get(), &Parser::Chars);
        XML_SetStartDoctypeDeclHandler(p_.get(), &Parser::Doctype);
        XML_SetExternalEntityRefHandler(p_.get(), &Parser::External);
        XML_SetParamEntityParsing(p_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    }

    Err Run() {
        std::string_view rest = doc_;
        XML_Status status = XML_STATUS_OK;
        // XML_Parse takes an int length, hence the pieces; the last argument is true only for the
        // final one. The body runs at least once, so an empty document still reaches expat and
        // ends as "unexpected EOF".
        do {
            const size_t n = std::min<size_t>(rest.size(), INT_MAX / 2);
            status = XML_Parse(p_.get(), rest.data(), static_cast<int>(n), n == rest.size());
            rest.remove_prefix(n);
        } while (status == XML_STATUS_OK && !rest.empty());
        // Checked before expat's own code, which after XML_StopParser says only that parsing was
        // aborted.
        if (thrown_) std::rethrow_exception(thrown_);
        if (status == XML_STATUS_OK) return {};
        if (refusal_) return Fail(refused_at_, *refusal_);
        const XML_Index at = XML_GetCurrentByteIndex(p_.get());
        const size_t pos = at < 0 ? doc_.size() : static_cast<size_t>(at);
        return Fail(pos, Explain(XML_GetErrorCode(p_.get()), pos));
    }

private:
    struct Open {
        std::string name;
        size_t text_start;
    };

    static Err Fail(size_t offset, const std::string& what) {
        return MakeError("XML syntax error on offset " + std::to_string(offset) + ": " + what);
    }

    // What went wrong, naming the elements or the reference concerned; expat's own words for the rest.
    std::string Explain(XML_Error code, size_t pos) const {
        switch (code) {
            case XML_ERROR_NO_ELEMENTS:
            case XML_ERROR_UNCLOSED_TOKEN:
            case XML_ERROR_PARTIAL_CHAR:
            case XML_ERROR_UNCLOSED_CDATA_SECTION: return "unexpected EOF";
            case XML_ERROR_TAG_MISMATCH:
                // The mismatched end tag never reached End, so the top of the stack is still the
                // unclosed element: "<a><b></a>" reports element <b> closed by </a>. The "</" is
                // skipped only if the position lies on it.
                return "element <" + (open_.empty() ? std::string() : open_.back().name) + "> closed by </" +
                       std::string(NameAt(doc_, doc_.substr(pos, 2) == "</" ? pos + 2 : pos)) + ">";
            case XML_ERROR_UNDEFINED_ENTITY:
            case XML_ERROR_BAD_CHAR_REF: return "invalid character entity &" + std::string(NameAt(doc_, pos + 1)) + ";";
            case XML_ERROR_JUNK_AFTER_DOC_ELEMENT: return "unexpected content after the root element";
            default: return XML_ErrorString(code);
        }
    }

    // Stops the parser with an error of our own at `at`.
    void Refuse(size_t at, std::string what) {
        refusal_ = std::move(what);
        refused_at_ = at;
        XML_StopParser(p_.get(), XML_FALSE);
    }
    size_t Here() const { return static_cast<size_t>(std::max<XML_Index>(0, XML_GetCurrentByteIndex(p_.get()))); }

    // Exceptions may not cross expat's C frames: kept, and thrown again by Run.
    template <class F>
    static void Guard(void* self, F&& f) {
        auto* p = static_cast<Parser*>(self);
        // Expat may still call handlers after XML_StopParser; ignoring them keeps the first
        // failure.
        if (p->refusal_ || p->thrown_) return;
        try {
            f(*p);
        } catch (...) {
            p->thrown_ = std::current_exception();
            XML_StopParser(p->p_.get(), XML_FALSE);
        }
    }

    static void XMLCALL Start(void* self, const XML_Char* name, const XML_Char**) {
        Guard(self, [&](Parser& p) {
            // Before the push the stack size is the new element's depth, with the root at 0, so
            // depth kMaxDepth still passes.
            if (static_cast<int>(p.open_.size()) > kMaxDepth) return p.Refuse(p.Here(), "elements nested too deeply");
            p.open_.push_back({name, p.text_.size()});
        });
    }
    static void XMLCALL End(void* self, const XML_Char*) {
        Guard(self, [&](Parser& p) {
            const Open e = std::move(p.open_.back());
            p.open_.pop_back();
            // After the pop the stack size is this element's depth. The text includes that of
            // nested elements: "<a>x<b>y</b>z</a>" reports b with "y", then a with "xyz". The view
            // points into the shared buffer, so a callback must copy what it keeps.
            p.on_element_(e.name, static_cast<int>(p.open_.size()), std::string_view(p.text_).substr(e.text_start));
            if (p.open_.empty()) p.text_.clear();
        });
    }
    static void XMLCALL Chars(void* self, const XML_Char* s, int len) {
        Guard(self, [&](Parser& p) {
            // Expat may deliver one run of text in several calls, and s is not zero-terminated.
            if (!p.open_.empty()) p.text_.append(s, static_cast<size_t>(len));
        });
    }
    static void XMLCALL Doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Guard(self, [](Parser& p) {
            // Reported where the declaration begins; expat is inside it by now.
            const size_t at = std::min(p.doc_.rfind("<!DOCTYPE", p.Here()), p.Here());
            // Expat calls this before reading the internal subset, so entities declared there are
            // never expanded.
            p.Refuse(at, "document type declarations are not accepted");
        });
    }
    static int XMLCALL External(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        // The value is 0, which expat takes as a failed handler and turns into a parse error.
        return XML_STATUS_ERROR;
    }

    std::string_view doc_;
    const OnElement& on_element_;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p_;
    std::vector<Open> open_;
    std::string text_;
    std::optional<std::string> refusal_;
    size_t refused_at_ = 0;
    std::exception_ptr thrown_;
};

}  // namespace

Err Read(std::string_view doc, const OnElement& on_element) { return Parser(doc, on_element).Run(); }

Err RootChildren(std::string_view doc, std::vector<std::pair<std::string, std::string>>& out) {
    return Read(doc, [&](std::string_view name, int depth, std::string_view text) {
        // Entries are appended in document order with duplicates kept, and those gathered before a
        // syntax error stay in out.
        if (depth == 1) out.emplace_back(name, text);
    });
}

std::string FirstText(std::string_view doc, std::string_view name) {
    std::optional<std::string> found;
    (void)Read(doc, [&](std::string_view n, int, std::string_view text) {
        // Elements are reported on closing, so of two nested ones with this name the inner wins.
        // The optional lets a first match with blank text win too, and a match found before a
        // syntax error is still returned.
        if (!found && n == name) found.emplace(TrimSpace(text));
    });
    return found.value_or("");
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // A literal carriage return would be read back as a line feed, because XML parsers
            // normalise line ends; the reference survives.
            case '\r': out += "&#13;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace platform::xml
