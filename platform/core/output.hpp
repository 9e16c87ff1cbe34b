// Whole lines to a file descriptor.
#pragma once

#include <string_view>

namespace platform {

// Writes all of `data` to `fd` while holding that descriptor's lock, so that
// lines written from several threads never interleave, however long they
// are (a pipe keeps only writes of up to 4 KiB whole by itself). EINTR is
// retried; any other failure drops the rest of the line.
void WriteAll(int fd, std::string_view data);

}  // namespace platform
