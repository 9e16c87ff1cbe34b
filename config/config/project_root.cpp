#include "config/config/config.hpp"

#ifndef PORTAL_PROJECT_ROOT
#error "PORTAL_PROJECT_ROOT must be defined by the build"
#endif

namespace config {
std::string_view ProjectRoot() { return PORTAL_PROJECT_ROOT; }
}  // namespace config
