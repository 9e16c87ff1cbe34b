// The viewer's static files, compiled into the program at build time from
// the npm package swagger-ui-dist (see CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace docs::swagger {

struct EmbeddedFile {
    std::string_view name;  // file name under /swagger/: "swagger-ui.css"
    std::string_view data;  // its bytes
};

// Every embedded file, in build order.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace docs::swagger
