/*
 * Works out page numbers and offsets for lists and writes them as JSON. PaginateQuery reads limit
 * and page leniently, falling back to defaults; the caller then sets Count and passes the result
 * through Paging, which derives the page fields that Write sends. Continuation is the separate
 * form for lists that go on from a token and have no pages.
 */
#include "utils/paginator/paginator.hpp"

#include <charconv>
#include <cmath>

namespace utils::paginator {

void Write(platform::json::Writer& w, const Pagination& p) {
    w.BeginObject();
    auto field = [&](std::string_view key, int64_t v) {
        if (v == 0) return;
        w.Key(key);
        w.Int(v);
    };
    field("limit", p.Limit);
    field("page", p.Page);
    field("next_page", p.NextPage);
    field("previous_page", p.PreviousPage);
    field("count", p.Count);
    field("total_page", p.TotalPage);
    w.EndObject();
}

void Write(platform::json::Writer& w, const Continuation& c) {
    w.BeginObject();
    if (c.Limit != 0) {
        w.Key("limit");
        w.Int(c.Limit);
    }
    if (!c.NextAfter.empty()) {
        w.Key("next_after");
        w.String(c.NextAfter);
    }
    w.EndObject();
}

std::optional<int32_t> ParseInt32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') {
        ++b;
        // std::from_chars takes a minus but no plus, so the plus is skipped by hand; without this
        // check "+-5" would read as -5.
        if (b == e || *b == '-' || *b == '+') return std::nullopt;
    }
    int32_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

Pagination PaginateQuery(const std::optional<std::string>& limit, const std::optional<std::string>& page) {
    Pagination p;
    const auto l = limit ? ParseInt32(*limit) : std::nullopt;
    p.Limit = l ? *l : 10;
    const auto pg = page ? ParseInt32(*page) : std::nullopt;
    p.Page = (!pg || *pg == 0) ? 1 : *pg;
    // Page 3 with a limit of 10 gives 20. The product is formed in 64 bits, where it cannot
    // overflow.
    p.Offset = static_cast<int32_t>((static_cast<int64_t>(p.Page) - 1) * p.Limit);  // wraps like 32-bit arithmetic
    return p;
}

std::pair<Pagination, platform::Err> Paginate(platform::http::Ctx& c) {
    return {PaginateQuery(c.Query("limit"), c.Query("page")), {}};
}

Pagination Paging(Pagination p) {
    if (p.Limit == 0) {
        p.TotalPage = 0;
    } else {
        // Rounds up so that a partly filled last page counts: 21 rows at 10 a page make 3.
        const double total = std::ceil(static_cast<double>(p.Count) / static_cast<double>(p.Limit));
        p.TotalPage = std::isfinite(total) && std::fabs(total) < 9.2e18
                          ? static_cast<int32_t>(static_cast<int64_t>(total))
                          : 0;
    }
    p.PreviousPage = p.Page < 2 ? p.Page : p.Page - 1;
    // Page 2 of 3 leads to 3, and page 3 of 3 stays at 3.
    p.NextPage = p.Page == p.TotalPage ? p.Page : static_cast<int32_t>(static_cast<int64_t>(p.Page) + 1);
    return p;
}

}  // namespace utils::paginator
