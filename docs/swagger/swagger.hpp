// The API documentation route "/swagger/*": the OpenAPI document (doc.json),
// the viewer page (index.html) and the viewer's static files.
#pragma once

#include "platform/http/ctx.hpp"

#include <string>
#include <string_view>

namespace docs::swagger {

// The handler of the route. It takes its prefix from the route's path
// ("/swagger/*" gives "/swagger/") on the first request. With `bearer` the
// document defines the "Bearer" scheme (tokens are checked).
platform::http::Handler Handler(bool bearer = false);

// The viewer page that loads the document from `doc_url`.
std::string IndexPage(std::string_view doc_url);

}  // namespace docs::swagger
