// Reading the kernel's files about this process and the machine (/proc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole of a /proc file; empty when it cannot be read.
std::string ReadProcFile(const char* path);

// Resident pages (second field) of /proc/<pid>/statm.
std::optional<uint64_t> ParseStatmResident(std::string_view text);

}  // namespace platform
