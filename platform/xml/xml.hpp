// XML documents read with expat, for request bodies and the object store's
// replies, and text escaped for writing one. A document type declaration is refused, and with it any entity but
// the five predefined ones and character references (so nothing external is
// ever loaded); elements nest at most kMaxDepth levels below the root.
#pragma once

#include "platform/core/error.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::xml {

inline constexpr int kMaxDepth = 64;

// Called as each element ends: its name, its depth (the root's is 0) and its
// text, which is all character data inside it (nested elements' included)
// with references and CDATA sections decoded.
using OnElement = std::function<void(std::string_view name, int depth, std::string_view text)>;

// Reads one whole document. A failure reads "XML syntax error on offset N:
// what", N counting bytes from the start of `doc`; the elements that ended
// before it have been passed to `on_element`.
Err Read(std::string_view doc, const OnElement& on_element);

// The elements directly inside the root, in order, with their text: the
// fields of a request body.
Err RootChildren(std::string_view doc, std::vector<std::pair<std::string, std::string>>& out);

// The text, without surrounding blanks, of the first element named `name`
// that ends before any error; empty when there is none.
std::string FirstText(std::string_view doc, std::string_view name);

// `text` as character data: '&', '<', '>' and carriage returns as references.
std::string Escape(std::string_view text);

}  // namespace platform::xml
