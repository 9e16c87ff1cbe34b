#include "app/module/resource/resource.hpp"

#include <charconv>
#include <chrono>

namespace app::module::resource {

std::pair<uint32_t, Err> ParseId(std::string_view text) {
    uint32_t v = 0;
    const char* b = text.data();
    const char* e = text.data() + text.size();
    const auto r = std::from_chars(b, e, v, 10);
    if (!text.empty() && r.ec == std::errc::result_out_of_range && r.ptr == e)
        return {0, platform::MakeError("strconv.ParseUint: parsing \"" + std::string(text) + "\": value out of range")};
    if (text.empty() || r.ec != std::errc() || r.ptr != e)
        return {0, platform::MakeError("strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax")};
    return {v, {}};
}

Err RecordNotFound(std::string_view sql) {
    platform::pg::LogStatement(sql, std::chrono::nanoseconds(0), 0, "record not found");
    return platform::MakeError("record not found");
}

Err MissingWhere() { return platform::MakeError("WHERE conditions required"); }

}  // namespace app::module::resource
