#include "platform/http/request_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

using platform::http::detail::BodyBytes;

namespace {

// Appends `total` bytes in pieces of `piece`; false at the first refusal.
bool Fill(BodyBytes& body, std::string& sent, size_t total, size_t piece, uint64_t declared) {
    while (sent.size() < total) {
        std::string part(std::min(piece, total - sent.size()), '\0');
        for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>('a' + (sent.size() + i) % 26);
        if (!body.Append(part.data(), part.size(), declared)) return false;
        sent += part;
    }
    return true;
}

}  // namespace

// Bodies across the step from the heap block to the mapping: every byte kept
// in order, and no more taken than the declared length (or, without one, the
// limit) allows.
TEST(RequestBody, KeepsEveryByteUpToWhatItMayHold) {
    constexpr size_t kHeap = BodyBytes::kInHeap;
    struct Case {
        const char* name;
        size_t total;
        size_t piece;
        uint64_t declared;  // 0: none
        size_t limit;
        bool fits;
    } cases[] = {
        {"small", 1000, 100, 1000, 1 << 20, true},
        {"exactly the heap block", kHeap, 4096, kHeap, 1 << 20, true},
        {"one byte past the heap block", kHeap + 1, 4096, kHeap + 1, 1 << 20, true},
        {"large, declared", 300000, 8192, 300000, 1 << 20, true},
        {"large, chunked, within the limit", 300000, 8192, 0, 300000, true},
        {"one byte past the declared length", 100001, 8192, 100000, 1 << 20, false},
        {"chunked past the limit", 300001, 8192, 0, 300000, false},
    };
    for (const auto& k : cases) {
        BodyBytes body;
        body.Limit(k.limit);
        std::string sent;
        EXPECT_EQ(Fill(body, sent, k.total, k.piece, k.declared), k.fits) << k.name;
        EXPECT_EQ(body.size(), sent.size()) << k.name;
        EXPECT_TRUE(body.View() == sent) << k.name;
    }
}

TEST(RequestBody, MovedBodyTakesItsBytesAlong) {
    for (const size_t total : {size_t{5000}, size_t{200000}}) {
        BodyBytes from;
        std::string sent;
        ASSERT_TRUE(Fill(from, sent, total, 4096, total));
        BodyBytes to(std::move(from));
        EXPECT_TRUE(to.View() == sent) << total;
        BodyBytes again;
        again = std::move(to);
        EXPECT_TRUE(again.View() == sent) << total;
    }
}
