// The OpenAPI 2.0 document of the service.
//
// The document is a template with six placeholders ("{{.Title}}",
// "{{escape .Description}}", "{{ marshal .Schemes }}", ...) filled from a
// document information record. The record is registered once, at process
// start, under its instance name ("swagger"); the HTTP handler reads the
// filled document by that name. The template itself is generated once from
// the resources' descriptions and the described request records.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docs::swagger {

// Document information: what the template's placeholders are filled with.
struct DocInfo {
    std::string Version;
    std::string Host;
    std::string BasePath;
    std::vector<std::string> Schemes;
    std::string Title;
    std::string Description;
    std::string InfoInstanceName;
    std::string SwaggerTemplate;
    std::string LeftDelim;
    std::string RightDelim;
};
PLATFORM_RECORD(DocInfo, (Version, Host, BasePath, Schemes, Title, Description, InfoInstanceName, SwaggerTemplate,
                          LeftDelim, RightDelim))

// The record this service registers under "swagger": every text empty, no
// schemes, the generated template, "{{" and "}}" as delimiters.
extern const DocInfo SwaggerInfo;

// The generated document template (built on first use).
const std::string& DocTemplate();

// Registers `info` under `name`; a later registration under the same name
// replaces the earlier one. `info` must outlive every ReadDoc.
void Register(std::string_view name, const DocInfo* info);

// The filled document of the record registered under `name`, or its raw
// template when filling fails. nullopt when no record has that name.
std::optional<std::string> ReadDoc(std::string_view name);

// Fills the template of `info`. Between the delimiters stands one action on
// one field of the record: ".Field" (the text as it is), "escape .Field"
// (line feeds, tabs, quotation marks and backslashes escaped for a JSON
// string) or "marshal .Field" (the value as JSON). An unknown action or field,
// or a missing right delimiter, is an error.
std::pair<std::string, platform::Err> FillTemplate(const DocInfo& info);

// `doc` (a filled document) with the "Bearer" scheme its operations name
// defined: an API key in the Authorization header.
std::string WithBearerDefinition(std::string doc);

}  // namespace docs::swagger
