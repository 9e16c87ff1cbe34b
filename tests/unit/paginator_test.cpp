/*
 * Checks the two steps of paging a list. PaginateQuery turns optional query texts into limit, page
 * and offset, and leaves the totals at 0; the caller then fills in Count, and Paging derives the
 * page numbers from it. The second test compares encoded JSON, so key order and left-out fields
 * count too.
 */
#include "utils/paginator/paginator.hpp"

#include <gtest/gtest.h>

using utils::paginator::Pagination;
using utils::paginator::PaginateQuery;
using utils::paginator::Paging;

namespace {

std::optional<std::string> Q(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

std::string Meta(const Pagination& p) { return platform::json::Encode(p); }

}  // namespace

TEST(Paginate, ReadsLimitAndPageWithFallbacks) {
    // The offset is (page - 1) * limit: page 3 of 10 gives 20, and page -3 gives -40. Text that is
    // not a whole int32 number falls back to limit 10 or page 1, as 2147483648 does, being one too
    // large. Page 0 becomes 1.
    struct Case {
        const char *limit, *page;
        int32_t want_limit, want_page, want_offset;
    } cases[] = {
        {nullptr, nullptr, 10, 1, 0},
        {"10", "3", 10, 3, 20},
        {"25", "2", 25, 2, 25},
        {"abc", "abc", 10, 1, 0},
        {"", "", 10, 1, 0},
        {"5", "0", 5, 1, 0},
        {"-1", "1", -1, 1, 0},
        {"10", "-3", 10, -3, -40},
        {"+7", "+2", 7, 2, 7},
        {"1.5", "2", 10, 2, 10},
        {" 5", "2", 10, 2, 10},
        {"2147483648", "1", 10, 1, 0},
        {"0", "4", 0, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit ? c.limit : "(none)") + " / " + (c.page ? c.page : "(none)"));
        const Pagination p = PaginateQuery(Q(c.limit), Q(c.page));
        EXPECT_EQ(p.Limit, c.want_limit);
        EXPECT_EQ(p.Page, c.want_page);
        EXPECT_EQ(p.Offset, c.want_offset);
        EXPECT_EQ(p.Count, 0);
        EXPECT_EQ(p.TotalPage, 0);
    }
}

TEST(Paging, CompletesTheRecordAsListsShowIt) {
    // total_page rounds up, so 60 rows at 25 give 3. next_page stays put on the last page (3 of 3)
    // but still counts up beyond it (5 gives 6); previous_page stays put at 1 and below. Zero
    // fields are left out.
    struct Case {
        const char *limit, *page;
        int64_t count;
        const char* meta;
    } cases[] = {
        {nullptr, nullptr, 25, R"({"limit":10,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":3})"},
        {"10", "3", 25, R"({"limit":10,"page":3,"next_page":3,"previous_page":2,"count":25,"total_page":3})"},
        {"10", "5", 25, R"({"limit":10,"page":5,"next_page":6,"previous_page":4,"count":25,"total_page":3})"},
        {nullptr, nullptr, 0, R"({"limit":10,"page":1,"next_page":2,"previous_page":1})"},
        {"25", "2", 60, R"({"limit":25,"page":2,"next_page":3,"previous_page":1,"count":60,"total_page":3})"},
        {"-1", nullptr, 25, R"({"limit":-1,"page":1,"next_page":2,"previous_page":1,"count":25,"total_page":-25})"},
        {nullptr, "-3", 25, R"({"limit":10,"page":-3,"next_page":-2,"previous_page":-3,"count":25,"total_page":3})"},
        // A zero limit has no pages.
        {"0", nullptr, 25, R"({"page":1,"next_page":2,"previous_page":1,"count":25})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        Pagination p = PaginateQuery(Q(c.limit), Q(c.page));
        p.Count = c.count;
        EXPECT_EQ(Meta(Paging(p)), c.meta);
    }
}
