/*
 * Reads a /proc file into a string and parses the resident page count out of statm text, reporting
 * failure by an empty result.
 */
#include "platform/core/procfs.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace platform {

std::string ReadProcFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::optional<uint64_t> ParseStatmResident(std::string_view text) {
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    text.remove_prefix(blank + 1);
    const std::string_view field = text.substr(0, text.find_first_of(" \t\n"));
    uint64_t v = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), v);
    // from_chars stops at the first character that is no digit, so "67x" is refused by the end
    // check.
    if (r.ec != std::errc() || r.ptr != field.data() + field.size() || field.empty()) return std::nullopt;
    return v;
}

}  // namespace platform
