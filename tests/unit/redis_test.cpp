#include "platform/redis/redis.hpp"

#include <gtest/gtest.h>

using platform::redis::ParseReply;
using platform::redis::ParseUrl;
using platform::redis::Reply;

TEST(Redis, RepliesReadWholeOrWaitForMore) {
    struct Case {
        std::string in;
        int64_t taken;  // 0: incomplete, -1: malformed
        std::string shown;
    } cases[] = {
        {"+OK\r\n", 5, "status OK"},
        {"-ERR wrong\r\n", 12, "error ERR wrong"},
        {":42\r\n:1\r\n", 5, "integer 42"},
        {"$3\r\nabc\r\n", 9, "bulk abc"},
        {"$-1\r\n", 5, "nil"},
        {"*2\r\n:7\r\n:59\r\n", 13, "array [integer 7, integer 59]"},
        {"*2\r\n:7\r\n", 0, ""},
        {"$3\r\nab", 0, ""},
        {":4", 0, ""},
        {"", 0, ""},
        {"$3\r\nabcd\r\n", -1, ""},
        {":x\r\n", -1, ""},
        {"?\r\n", -1, ""},
        {"*-2\r\n", -1, ""},
        {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", -1, ""},  // nested too deep
    };
    const auto show = [](const Reply& r, auto& self) -> std::string {
        switch (r.kind) {
            case Reply::Kind::Status: return "status " + r.text;
            case Reply::Kind::Error: return "error " + r.text;
            case Reply::Kind::Integer: return "integer " + std::to_string(r.integer);
            case Reply::Kind::Bulk: return "bulk " + r.text;
            case Reply::Kind::Nil: return "nil";
            case Reply::Kind::Array: {
                std::string s = "array [";
                for (size_t i = 0; i < r.items.size(); ++i) s += (i ? ", " : "") + self(r.items[i], self);
                return s + "]";
            }
        }
        return "?";
    };
    for (const auto& k : cases) {
        Reply r;
        const int64_t taken = ParseReply(k.in, r);
        EXPECT_EQ(taken, k.taken) << k.in;
        if (taken > 0) EXPECT_EQ(show(r, show), k.shown) << k.in;
    }
}

TEST(Redis, Urls) {
    struct Case {
        std::string url;
        std::string want;  // host port db, or "error"
    } cases[] = {
        {"redis://127.0.0.1:6380/2", "127.0.0.1 6380 2"},
        {"redis://cache", "cache 6379 0"},
        {"redis://[::1]:7000/1", "::1 7000 1"},
        {"redis://cache/x", "error"},
        {"redis://cache:0", "error"},
        {"redis://cache:99999", "error"},
        {"redis://user:pw@cache", "error"},
        {"http://cache", "error"},
        {"redis://", "error"},
    };
    for (const auto& k : cases) {
        const auto [t, err] = ParseUrl(k.url);
        EXPECT_EQ(err ? "error" : t.host + " " + t.port + " " + std::to_string(t.db), k.want) << k.url;
    }
}
