// Profiling endpoints under /debug/pprof, on gperftools:
//
//   /debug/pprof/                 an HTML index
//   /debug/pprof/profile?seconds=N  a CPU profile over N seconds (default 30),
//                                 in the format google-pprof reads; one at a time
//   /debug/pprof/heap             the sampled live heap (tcmalloc samples only
//                                 when TCMALLOC_SAMPLE_PARAMETER is set, e.g. 524288)
//   /debug/pprof/heap?seconds=N   the heap profiler over N seconds: memory
//                                 allocated in that time and still live; one at a time
//   /debug/pprof/growth           the stacks that grew the heap
//   /debug/pprof/cmdline          the command line, arguments separated by NUL
//
// Any other path under the prefix is redirected (302) to the index. The
// profile requests wait on a timer, never on a worker thread.
#pragma once

#include "platform/http/ctx.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace app::middleware {

inline constexpr std::string_view kPprofPrefix = "/debug/pprof";

// The value of ?seconds=: a positive whole number, otherwise 30.
int64_t ProfileSeconds(const std::optional<std::string>& value);

// False in builds without gperftools (sanitizer builds): the profile
// endpoints then answer an error.
bool ProfilerBuiltIn();

platform::http::Handler PprofHandler();

}  // namespace app::middleware
