/*
 * Tests token checking from the encoded text up to the middleware's shared state. A JWKS document
 * is parsed into a KeySet, a token is decoded, its kid finds a key, Verify checks the signature
 * and CheckClaims judges the claims against an issuer, audience, leeway and clock value. Protected
 * decides which requests need a token at all. AcceptedTokens remembers identities for one key set
 * generation, and KeySetSlot hands out those generations as fetched sets are installed. Time is
 * passed in as a number, so no test waits.
 */
#include "app/middleware/auth.hpp"
#include "platform/jwt/jwt.hpp"
#include "tests/support/identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

namespace json = boost::json;
namespace jwt = platform::jwt;
using testing_support::SigningKey;

TEST(Jwt, Base64UrlRoundTripsAndRefusesOtherAlphabets) {
    // Lengths 0 to 4 reach each remainder modulo 3, and so each length of unpadded tail. The last
    // one needs its explicit size because it contains a NUL.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\xff\xfe\x00\x01", 4)}) {
        const std::string text = jwt::Base64UrlEncode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(jwt::Base64UrlDecode(text), bytes);
    }
    EXPECT_EQ(jwt::Base64UrlDecode("Zm8="), "fo");  // padding is accepted
    // "Z" carries only 6 bits, less than a byte. "Zh" carries 12, of which the last four must be
    // zero but are 0001, so accepting it would give one byte string two spellings.
    for (const char* bad : {"Zm+v", "Zm/v", "Z", "Zm9v!", "Zh"}) EXPECT_FALSE(jwt::Base64UrlDecode(bad)) << bad;
}

// An unusable key is left out without failing the whole set. Of the eight given, the RSA and P-256
// keys stay; dropped are the 1024-bit one, one marked for encryption, an EC key claiming RS256,
// one on another curve, a symmetric one, and the one below whose point is off the curve.
TEST(Jwt, KeySetKeepsOnlyKeysItCanUse) {
    const SigningKey rsa = SigningKey::Rsa("rsa"), ec = SigningKey::P256("ec"), small = SigningKey::Rsa("small", 1024);
    json::object enc = rsa.Jwk();
    enc["kid"] = "enc";
    enc["use"] = "enc";
    json::object wrong_alg = ec.Jwk();
    wrong_alg["kid"] = "wrong-alg";
    wrong_alg["alg"] = "RS256";
    json::object off_curve = ec.Jwk();
    off_curve["kid"] = "off-curve";
    // Copying x over y leaves both coordinates well formed, so only a check of the curve equation
    // can reject the key.
    off_curve["y"] = off_curve["x"];
    json::object other_curve = ec.Jwk();
    other_curve["kid"] = "p384";
    other_curve["crv"] = "P-384";
    json::object oct{{"kid", "oct"}, {"kty", "oct"}, {"k", "c2VjcmV0"}};
    const json::array keys{rsa.Jwk(), ec.Jwk(), small.Jwk(), enc, wrong_alg, off_curve, other_curve, oct};
    auto [set, err] = jwt::KeySet::Parse(json::serialize(json::object{{"keys", keys}}));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(set.Size(), 2u);
    ASSERT_NE(set.Find("rsa"), nullptr);
    EXPECT_EQ(set.Find("rsa")->alg, jwt::Alg::RS256);
    ASSERT_NE(set.Find("ec"), nullptr);
    EXPECT_EQ(set.Find("ec")->alg, jwt::Alg::ES256);

    // In contrast to a single bad key, a document that is not an object with an array under "keys"
    // is an error.
    for (const char* doc : {"[]", "{}", R"({"keys":{}})", "not json"}) EXPECT_TRUE(jwt::KeySet::Parse(doc).second) << doc;
}

TEST(Jwt, DecodeAcceptsOnlyTheTwoAlgorithmsAndVerifyTiesKeyToAlgorithm) {
    const SigningKey rsa = SigningKey::Rsa("rsa"), ec = SigningKey::P256("ec");
    auto [set, err] = jwt::KeySet::Parse(json::serialize(json::object{{"keys", json::array{rsa.Jwk(), ec.Jwk()}}}));
    ASSERT_FALSE(err);
    const json::object claims{{"sub", "u"}};

    struct Case {
        const char* name;
        std::string token;
        // The two flags separate the stages: a token can be well formed and decode, yet fail at
        // Verify.
        bool decodes;
        bool verifies;
    };
    std::string flipped = rsa.Sign(claims);
    // Picks a letter that differs from the present one, so the signature does change. The final
    // character is avoided because it can hold unused bits, and altering those could make decoding
    // fail instead of verification.
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
    // The second argument of Sign replaces header fields while the signature stays a real RSA one.
    // With kid "ec" the lookup yields an ES256 key for an RS256 token, and Verify has to refuse
    // that mismatch. The HS256 token is signed with the public PEM as its secret, so it must be
    // turned away by its algorithm, before a key is chosen.
    const Case cases[] = {
        {"RS256", rsa.Sign(claims), true, true},
        {"ES256", ec.Sign(claims), true, true},
        {"bad signature", flipped, true, false},
        {"RS256 naming the EC key", rsa.Sign(claims, {{"kid", "ec"}}), true, false},
        {"ES256 header on an RSA signature", rsa.Sign(claims, {{"alg", "ES256"}}), true, false},
        {"alg none", testing_support::UnsignedToken(claims, "rsa"), false, false},
        {"HS256 with the public key", testing_support::SignHs256({{"alg", "HS256"}, {"kid", "rsa"}}, claims, rsa.PublicPem()),
         false, false},
        {"RS512", rsa.Sign(claims, {{"alg", "RS512"}}), false, false},
        {"crit", rsa.Sign(claims, {{"crit", json::array{"exp"}}}), false, false},
        {"two parts", "a.b", false, false},
        {"four parts", rsa.Sign(claims) + ".x", false, false},
        {"payload not an object", jwt::Base64UrlEncode(R"({"alg":"RS256"})") + "." + jwt::Base64UrlEncode("[1]") + ".",
         false, false},
    };
    for (const Case& c : cases) {
        auto [token, derr] = jwt::Decode(c.token);
        EXPECT_EQ(!derr, c.decodes) << c.name;
        // A token that failed to decode has no kid worth looking up.
        if (derr) continue;
        const jwt::Key* key = set.Find(token.kid);
        ASSERT_NE(key, nullptr) << c.name;
        EXPECT_EQ(jwt::Verify(token, *key), c.verifies) << c.name;
    }
}

// With a leeway of 30 seconds, an expiry 29 seconds ago still passes and one 31 seconds ago does
// not; nbf mirrors this on the future side.
TEST(Jwt, ClaimsWithinTheLeeway) {
    const int64_t now = 1'800'000'000;
    const jwt::Expect expect{"https://id.example/realms/p", "portal", 30};
    auto base = [&] {
        return json::object{{"iss", expect.issuer}, {"aud", "portal"}, {"exp", now + 60}, {"sub", "s"},
                            {"preferred_username", "alice"}};
    };
    struct Case {
        const char* name;
        std::function<void(json::object&)> change;
        bool accepted;
    };
    // Each change touches one claim of an otherwise valid set, so a refusal points to that claim.
    // INT64_MIN as nbf is accepted, although taking the leeway off it in plain 64-bit arithmetic
    // would overflow.
    const Case cases[] = {
        {"valid", [](json::object&) {}, true},
        {"expired", [&](json::object& o) { o["exp"] = now - 31; }, false},
        {"expired within the leeway", [&](json::object& o) { o["exp"] = now - 29; }, true},
        {"expiry with a fraction", [&](json::object& o) { o["exp"] = static_cast<double>(now) + 0.5; }, true},
        {"no expiry", [](json::object& o) { o.erase("exp"); }, false},
        {"expiry not a number", [&](json::object& o) { o["exp"] = std::to_string(now + 60); }, false},
        {"not yet valid", [&](json::object& o) { o["nbf"] = now + 31; }, false},
        {"not yet valid within the leeway", [&](json::object& o) { o["nbf"] = now + 29; }, true},
        {"wrong issuer", [](json::object& o) { o["iss"] = "https://id.example/realms/other"; }, false},
        {"no issuer", [](json::object& o) { o.erase("iss"); }, false},
        {"wrong audience", [](json::object& o) { o["aud"] = "other"; }, false},
        {"audience in a list", [](json::object& o) { o["aud"] = json::array{"other", "portal"}; }, true},
        {"list without the audience", [](json::object& o) { o["aud"] = json::array{"other"}; }, false},
        {"no audience", [](json::object& o) { o.erase("aud"); }, false},
        // Dates past any 64-bit count neither overflow nor pass by accident.
        {"expiry past 64 bits, as an integer", [](json::object& o) { o["exp"] = UINT64_MAX; }, true},
        {"expiry of 1e300", [](json::object& o) { o["exp"] = 1e300; }, false},
        {"expiry of -1e300", [](json::object& o) { o["exp"] = -1e300; }, false},
        {"expiry at the least 64-bit count", [](json::object& o) { o["exp"] = INT64_MIN; }, false},
        {"not before the least 64-bit count", [](json::object& o) { o["nbf"] = INT64_MIN; }, true},
        {"not before past 64 bits", [](json::object& o) { o["nbf"] = UINT64_MAX; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps one change from leaking into the next.
        json::object claims = base();
        c.change(claims);
        auto [id, err] = jwt::CheckClaims(claims, expect, now);
        EXPECT_EQ(!err, c.accepted) << c.name;
        if (!err) {
            EXPECT_EQ(id.sub, "s");
            EXPECT_EQ(id.preferred_username, "alice");
        }
    }
}

// The value is held between 300 and 86400: max-age=10 is raised to 300 and the overlong number
// lowered to 86400. Without a readable max-age the lower bound applies, and s-maxage is a
// different directive that does not count.
TEST(Jwt, RefreshIntervalFollowsCacheControlWithinBounds) {
    const std::pair<const char*, int64_t> cases[] = {
        {"", 300},
        {"no-cache", 300},
        {"max-age=600", 600},
        {"public, max-age=3600, must-revalidate", 3600},
        {"max-age=10", 300},
        {"max-age=999999999999999999999", 86400},
        {"s-maxage=900", 300},
        {"max-age=", 300},
    };
    for (const auto& [value, seconds] : cases) EXPECT_EQ(jwt::RefreshSeconds(value, 300, 86400), seconds) << value;
}

// Whatever the bounds, a max-age of any length saturates instead of overflowing.
TEST(Jwt, RefreshIntervalOfAnyLengthSaturates) {
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    // The two 19-digit values differ only in the last digit: ...807 is exactly the largest
    // int64_t, ...808 the first that does not fit. The zero-padded 600 shows that size is judged
    // by value and not by the number of digits.
    const std::pair<const char*, int64_t> cases[] = {
        {"max-age=99999999999999999999", kMost},
        {"max-age=9223372036854775807", kMost},
        {"max-age=9223372036854775808", kMost},
        {"max-age=922337203685477580", 922337203685477580},
        {"max-age=00000000000000000000000000600", 600},
    };
    for (const auto& [value, seconds] : cases) EXPECT_EQ(jwt::RefreshSeconds(value, 1, kMost), seconds) << value;
}

// A leeway at the end of the 64-bit range saturates instead of overflowing.
TEST(Jwt, ClaimsWithTheWidestLeeway) {
    const int64_t now = 1'800'000'000;
    const jwt::Expect expect{"https://id.example/realms/p", "portal", std::numeric_limits<int64_t>::max()};
    // For this to pass, now plus the leeway must stop at the largest int64_t instead of wrapping
    // negative, and the nbf above that range must be held down to it.
    const json::object claims{{"iss", expect.issuer}, {"aud", "portal"}, {"exp", now - 1'000'000}, {"nbf", UINT64_MAX}};
    auto [id, err] = jwt::CheckClaims(claims, expect, now);
    EXPECT_FALSE(err) << err.Text();
}

TEST(Jwt, WhatIsProtected) {
    using app::middleware::Protected;
    using app::middleware::Protection;
    // By default only the writing methods need a token, so GET and HEAD stay open even for the
    // pprof and monitor paths.
    const Protection writes{};
    const Protection all{.all = true};
    const Protection extras{.pprof = true, .monitor_path = "/monitor"};
    const Protection all_document{.all = true, .openapi = true};
    struct Case {
        // The case holds a reference, so the Protection objects above must outlive the table.
        const Protection& p;
        const char* method;
        const char* path;
        bool needs;
    };
    // Paths compare without regard to case or trailing slashes, but by whole segments: "/PING/" is
    // exempt while "/pingx" is not. The OpenAPI document is exempt from all only when its own flag
    // is set.
    const Case cases[] = {
        {writes, "GET", "/cities", false},         {writes, "HEAD", "/cities/1", false},
        {writes, "POST", "/cities", true},         {writes, "PUT", "/cities/1", true},
        {writes, "DELETE", "/cities/1", true},     {writes, "POST", "/article-files/uploader", true},
        {writes, "GET", "/debug/pprof/", false},   {writes, "GET", "/monitor", false},
        {all, "GET", "/cities", true},             {all, "GET", "/ping", false},
        {all, "GET", "/PING/", false},             {all, "GET", "/swagger/index.html", false},
        {all, "GET", "/swagger", false},           {all, "GET", "/pingx", true},
        {all, "GET", "/", true},                   {extras, "GET", "/debug/pprof/heap", true},
        {extras, "GET", "/debug/pprof", true},     {extras, "GET", "/DEBUG/PPROF/", true},
        {extras, "GET", "/Monitor/", true},        {extras, "GET", "/cities", false},
        {all, "GET", "/openapi.json", true},       {all_document, "GET", "/OpenAPI.json/", false},
        {all_document, "GET", "/cities", true},    {all_document, "GET", "/openapi.jsonx", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Protected(c.p, c.method, c.path), c.needs) << c.method << " " << c.path;
}

// The monitor page is protected at whatever path the router serves it,
// however its path is written in the configuration.
TEST(Jwt, TheMonitorPageIsProtectedHoweverItsPathIsWritten) {
    using app::middleware::Protected;
    using app::middleware::Protection;
    // These spellings mean one path, whether the leading slash is absent, the case differs or
    // slashes trail. A doubled leading slash in the request is not folded, so "//monitor" below is
    // another path.
    for (const char* configured : {"monitor", "/monitor", "/monitor/", "/MONITOR", "monitor//"}) {
        const Protection p{.monitor_path = configured};
        for (const char* path : {"/monitor", "/Monitor/", "/MONITOR//", "monitor"})
            EXPECT_TRUE(Protected(p, "GET", path)) << "configured " << configured << ", sent " << path;
        for (const char* path : {"/monitorx", "/monitor/x", "//monitor", "/"})
            EXPECT_FALSE(Protected(p, "GET", path)) << "configured " << configured << ", sent " << path;
    }
    // The page at the root.
    const Protection root{.monitor_path = "/"};
    // Dropping trailing slashes must still leave the root itself, so "//" and the empty path count
    // as "/".
    for (const char* path : {"/", "//", ""}) EXPECT_TRUE(Protected(root, "GET", path)) << path;
    EXPECT_FALSE(Protected(root, "GET", "/cities"));
}

}  // namespace

namespace {

TEST(Jwt, AcceptedTokensAreRememberedUntilExpiryWithinTheCapacity) {
    app::middleware::AcceptedTokens tokens;
    // Ties the store to an instance (first number) and a key set generation (second); changing
    // either later empties it.
    tokens.Use(1, 1);
    // The 100 is the token's expiry, followed outside the braces by the current time and the
    // capacity.
    tokens.Remember("a", {"sa", "", 100}, 0, 2);
    tokens.Remember("b", {"sb", "", 200}, 0, 2);
    ASSERT_NE(tokens.Find("a", 99), nullptr);
    EXPECT_EQ(tokens.Find("a", 99)->sub, "sa");
    // Expiry is exclusive: a token expiring at 100 is found at 99 and no longer at 100.
    EXPECT_EQ(tokens.Find("a", 100), nullptr) << "expired";
    EXPECT_EQ(tokens.Find("c", 0), nullptr);

    // Full: the expired one makes room.
    tokens.Remember("c", {"sc", "", 300}, 150, 2);
    EXPECT_EQ(tokens.Size(), 2u);
    // Asked at time 0, when "a" would still be valid, so a null shows that it was removed and not
    // merely seen as expired.
    EXPECT_EQ(tokens.Find("a", 0), nullptr);
    EXPECT_NE(tokens.Find("b", 150), nullptr);
    // Full of valid ones: they all go.
    tokens.Remember("d", {"sd", "", 400}, 150, 2);
    // At 150 both "b" (200) and "c" (300) are valid, so nothing has expired to make room; the
    // store is cleared and holds "d" alone.
    EXPECT_EQ(tokens.Size(), 1u);
    EXPECT_NE(tokens.Find("d", 150), nullptr);

    // Another key set, or another instance, starts afresh.
    tokens.Use(1, 2);
    EXPECT_EQ(tokens.Size(), 0u);
    tokens.Remember("e", {"se", "", 400}, 0, 2);
    tokens.Use(2, 2);
    EXPECT_EQ(tokens.Find("e", 0), nullptr);
}

// The set in use: a fetch's result older than it is dropped; a set with the
// same keys (in any order) keeps its generation, so the workers keep their
// remembered tokens; other keys, or the same kid with another key, get a
// new one.
TEST(Jwt, TheKeySetInUseIsTheLatestFetchsAndKeepsItsGenerationWhileItsKeysStay) {
    // a2 shares the kid "a" but is a separate key, so comparing kids alone would miss the change
    // in the last step.
    const SigningKey a = SigningKey::Rsa("a"), b = SigningKey::P256("b"), a2 = SigningKey::Rsa("a");
    app::middleware::KeySetSlot slot;
    uint64_t fetch[7] = {};
    // All numbers are drawn before anything is installed, which lets the steps finish in another
    // order than they started. Index 0 stays unused so that fetch[i] matches the i-th start.
    for (int i = 1; i <= 6; ++i) fetch[i] = slot.StartFetch();
    struct Step {
        uint64_t fetch;
        std::vector<const SigningKey*> keys;
        uint64_t in_use;      // the fetch whose set is in use after
        uint64_t generation;  // the fetch whose set set the generation
    } steps[] = {
        {fetch[2], {&a}, fetch[2], fetch[2]},
        {fetch[1], {&a, &b}, fetch[2], fetch[2]},  // started first, ended last: dropped
        {fetch[3], {&a}, fetch[3], fetch[2]},
        {fetch[4], {&a, &b}, fetch[4], fetch[4]},
        {fetch[5], {&b, &a}, fetch[5], fetch[4]},
        {fetch[6], {&a2, &b}, fetch[6], fetch[6]},  // "a" is another key now
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.fetch);
        json::array jwks;
        for (const SigningKey* k : step.keys) jwks.push_back(k->Jwk());
        auto keys = std::make_shared<app::middleware::InstalledKeys>();
        keys->set = jwt::KeySet::Parse(json::serialize(json::object{{"keys", jwks}})).first;
        keys->fetch = step.fetch;
        keys->usable_until = 100;
        // Install returns the set in use afterwards, which is not the one passed in when a later
        // fetch got there first. For fetch[3] the keys equal those of fetch[2], so the newer set
        // takes over with the older generation.
        const auto in_use = slot.Install(keys);
        EXPECT_EQ(in_use->fetch, step.in_use);
        EXPECT_EQ(in_use->generation, step.generation);
        EXPECT_EQ(slot.Generation(), step.generation);
    }
    // usable_until is inclusive, unlike a token's expiry: the set is still served at 100 and gone
    // at 101.
    ASSERT_NE(slot.Current(100), nullptr);
    EXPECT_EQ(slot.Current(100)->fetch, fetch[6]);
    EXPECT_EQ(slot.Current(101), nullptr) << "out of date";
}

}  // namespace
