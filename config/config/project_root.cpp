// The project root fixed when a program is built (one small file per program,
// so the path of the build reaches no other compile). Declared in config.hpp;
// only <string_view> here, to keep this compile trivial.
#include <string_view>

#ifndef PORTAL_PROJECT_ROOT
#error "PORTAL_PROJECT_ROOT must be defined by the build"
#endif

namespace config {
std::string_view ProjectRoot();
std::string_view ProjectRoot() { return PORTAL_PROJECT_ROOT; }
}  // namespace config
