#include "platform/core/output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace platform {

void WriteAll(int fd, std::string_view data) {
    // One lock per descriptor number; numbers beyond the table share.
    static std::array<std::mutex, 16> locks;
    std::lock_guard<std::mutex> hold(locks[static_cast<unsigned>(fd) % locks.size()]);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace platform
