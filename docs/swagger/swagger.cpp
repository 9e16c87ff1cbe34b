/*
 * Serves the API documentation from one wildcard route: the generated viewer page, the filled
 * OpenAPI document and the viewer's embedded static files. The first request fixes the route's
 * prefix and builds the page; later requests reuse both. The text matched by the wildcard then
 * picks the answer, and the two generated names are checked before the embedded table. Unlike the
 * page, the document is read through ReadDoc on each request for it.
 */
#include "docs/swagger/swagger.hpp"

#include "docs/swagger/assets.hpp"
#include "docs/swagger/docs.hpp"
#include "platform/http/app.hpp"
#include "platform/json/writer.hpp"

#include <memory>
#include <mutex>

namespace docs::swagger {

namespace {

// The head and tail of the viewer page around the document URL. The web font
// is the only outside resource; it is loaded without blocking the page, so
// the viewer works the same with no internet.
constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" href="https://fonts.googleapis.com/css?family=Open+Sans:400,700|Source+Code+Pro:300,600|Titillium+Web:400,600,700" media="print" onload="this.media='all'">
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow: -moz-scrollbars-vertical; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: )html";

// Starts with a comma because the head stops right after "url: "; what goes between them must be a
// complete JavaScript value, quotes included.
constexpr std::string_view kPageTail = R"html(,
        dom_id: "#swagger-ui",
        deepLinking: true,
        docExpansion: "list",
        defaultModelRendering: "example",
        defaultModelsExpandDepth: 1,
        validatorUrl: null,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)html";

// Goes by the last dot, so "a.css.map" counts as ".map" and gets application/json. The comparison
// is case-sensitive, and a name with no dot or an unlisted extension falls through to
// application/octet-stream.
std::string_view ContentTypeOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".png") return "image/png";
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The name must match an entry exactly; null means there is none. The result points into the table
// behind EmbeddedFiles, so the entries have to outlive the request being answered.
const EmbeddedFile* FindFile(std::string_view name) {
    for (const EmbeddedFile& f : EmbeddedFiles())
        if (f.name == name) return &f;
    return nullptr;
}

struct Route {
    std::once_flag once;
    std::string prefix;  // "/swagger/"
    std::string index;   // the viewer page
};

}  // namespace

std::string IndexPage(std::string_view doc_url) {
    std::string page(kPageHead);
    // The URL stands in a script: written as a JSON string (with '<', '>'
    // and '&' escaped), it cannot end the script element.
    platform::json::AppendEscaped(page, doc_url, platform::json::Escaping::Api);
    page.append(kPageTail);
    return page;
}

platform::http::Handler Handler(bool bearer) {
    // A once_flag can be neither copied nor moved, so the state sits behind a shared pointer, and
    // copies of the handler share one flag, prefix and page.
    auto route = std::make_shared<Route>();
    return [route, bearer](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        std::call_once(route->once, [&] {
            std::string_view path = c.RoutePath();
            if (!path.empty() && path.back() == '*') path.remove_suffix(1);
            route->prefix.assign(path);
            route->index = IndexPage(route->prefix + "doc.json");
        });

        const std::string_view rest = c.Params("*");
        if (rest == "doc.json") {
            std::optional<std::string> doc = ReadDoc(SwaggerInfo.InfoInstanceName);
            if (!doc) co_return platform::MakeError("no API document registered as \"" + SwaggerInfo.InfoInstanceName + "\"");
            c.Type("application/json");
            c.ResponseBody() = bearer ? WithBearerDefinition(std::move(*doc)) : std::move(*doc);
            co_return platform::Err{};
        }
        if (rest == "index.html") {
            c.Type("text/html");
            c.SendString(route->index);
            co_return platform::Err{};
        }
        // The target is built from the prefix, so "/swagger/" leads to "/swagger/index.html",
        // where the page's "./" links resolve to this same route.
        if (rest.empty() || rest == "/") {
            c.Redirect(route->prefix + "index.html", 301);
            co_return platform::Err{};
        }
        if (const EmbeddedFile* f = FindFile(rest)) {
            c.Type(ContentTypeOf(f->name));
            c.SendStatic(f->data);  // compiled into the program
            co_return platform::Err{};
        }
        co_return platform::http::HttpError(404, "Cannot " + std::string(c.Method()) + " " +
                                                     platform::http::HtmlEscape(c.Path()));
    };
}

}  // namespace docs::swagger
