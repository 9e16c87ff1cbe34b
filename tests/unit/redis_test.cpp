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
        if (taken > 0) {
            EXPECT_EQ(show(r, show), k.shown) << k.in;
        }
    }
}

// What a URL names; a bad one is an error that never shows its password.
TEST(Redis, Urls) {
    struct Case {
        std::string url;
        std::string want;  // host port db transport [user] [password], or "error"
    } cases[] = {
        {"redis://127.0.0.1:6380/2", "127.0.0.1 6380 2 tcp"},
        {"redis://cache", "cache 6379 0 tcp"},
        {"redis://[::1]:7000/1", "::1 7000 1 tcp"},
        {"rediss://cache.example:6380/0", "cache.example 6380 0 tls"},
        {"redis://:hunter2@cache", "cache 6379 0 tcp password=hunter2"},
        {"rediss://alice:p%40ss%2Fw@cache:6380/3", "cache 6380 3 tls user=alice password=p@ss/w"},
        {"redis://cache/x", "error"},
        {"redis://cache:0", "error"},
        {"redis://cache:99999", "error"},
        {"redis://cache?db=1", "error"},
        {"redis://cache/1#top", "error"},
        {"http://cache", "error"},
        {"redis://", "error"},
        {"redis://alice@cache", "error"},  // a user without a password
        {"redis://:hunter2@cache/x", "error"},
        {"rediss://alice:hunter2@cache:0", "error"},
        {"redis://:hunter2/x@cache", "error"},  // a '/' not escaped ends the host
        {"redis//:hunter2@cache", "error"},
    };
    for (const auto& k : cases) {
        const auto [t, err] = ParseUrl(k.url);
        std::string got = t.host + " " + t.port + " " + std::to_string(t.db) + (t.tls ? " tls" : " tcp");
        if (!t.user.empty()) got += " user=" + t.user;
        if (!t.password.empty()) got += " password=" + t.password;
        EXPECT_EQ(err ? "error" : got, k.want) << k.url;
        if (err) {
            EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
        }
    }
}
