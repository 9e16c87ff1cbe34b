// Paging of lists: built from the query parameters "limit" and "page",
// completed once the rows are counted, and sent back as "meta".
#pragma once

#include "platform/http/ctx.hpp"
#include "platform/json/writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace utils::paginator {

struct Pagination {
    int32_t Limit = 0;
    int32_t Offset = 0;  // never written
    int32_t Page = 0;
    int32_t NextPage = 0;
    int32_t PreviousPage = 0;
    int64_t Count = 0;
    int32_t TotalPage = 0;
};

// Writes limit, page, next_page, previous_page, count, total_page, each left
// out when 0.
void Write(platform::json::Writer& w, const Pagination& p);

// The "meta" of a continued list: its limit (left out when 0) and, while
// rows follow, the continuation that asks for them.
struct Continuation {
    int32_t Limit = 0;
    std::string NextAfter;
};
void Write(platform::json::Writer& w, const Continuation& c);

// A base-10 signed 32-bit integer with an optional sign and nothing else.
std::optional<int32_t> ParseInt32(std::string_view s);

// From the query: limit (10 when absent or unreadable), page (1 when
// unreadable or 0), offset (page - 1) * limit. Never fails.
std::pair<Pagination, platform::Err> Paginate(platform::http::Ctx& c);
Pagination PaginateQuery(const std::optional<std::string>& limit, const std::optional<std::string>& page);

// Fills TotalPage, PreviousPage and NextPage from Count. A limit of 0 gives a
// total of 0 pages.
Pagination Paging(Pagination p);

}  // namespace utils::paginator
