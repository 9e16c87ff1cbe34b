// Signed JSON Web Tokens (compact form) and the key sets that verify them.
//
// Two algorithms only, each tied to one kind of key: RS256 (RSA, at least
// 2048 bits) and ES256 (P-256). Every other "alg" is refused when the token
// is decoded, "none" and the HMAC family included: a token cannot choose to
// be checked with a public key's bytes as an HMAC secret.
#pragma once

#include "platform/core/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::jwt {

enum class Alg { RS256, ES256 };

// One verification key of a key set.
struct Key {
    std::string kid;
    Alg alg = Alg::RS256;  // what the key verifies: an RSA key RS256, a P-256 key ES256
    std::shared_ptr<EVP_PKEY> pkey;
};

class KeySet {
public:
    // Reads a JWK Set ({"keys": [...]}). Keys the service cannot use (other
    // types or curves, "use" other than "sig", an "alg" that does not fit the
    // key, malformed numbers, a point off the curve, RSA under 2048 bits) are
    // left out; an error only when the document is not a key set.
    static std::pair<KeySet, Err> Parse(std::string_view json);
    const Key* Find(std::string_view kid) const;
    size_t Size() const { return keys_.size(); }
    // Whether both sets hold the same keys (each kid with the same key and
    // algorithm), in whatever order.
    bool SameKeys(const KeySet& other) const;

private:
    std::vector<Key> keys_;
};

struct Token {
    Alg alg = Alg::RS256;
    std::string kid;
    std::string_view signed_part;  // "header.payload", a view into the text decoded
    std::string signature;         // decoded
    boost::json::object claims;
};

// Splits and decodes a compact token without checking its signature. An
// error for anything but three base64url parts, JSON objects as header and
// payload, an "alg" of RS256 or ES256 and no "crit".
std::pair<Token, Err> Decode(std::string_view text);

// Whether `key` is of the token's algorithm and its signature verifies.
bool Verify(const Token& token, const Key& key);

struct Expect {
    std::string issuer;
    std::string audience;
    int64_t leeway = 30;  // seconds
};

// Who an accepted token names, and until when it holds.
struct Identity {
    std::string sub;
    std::string preferred_username;  // empty when the token has none
    int64_t exp = 0;
};

// Checks the claims at `now` (seconds since the epoch): "iss" equal to the
// issuer, "aud" the audience or a list holding it, "exp" present and later
// than now - leeway, "nbf" (when present) not later than now + leeway.
std::pair<Identity, Err> CheckClaims(const boost::json::object& claims, const Expect& expect, int64_t now);

// The refresh interval a Cache-Control value asks for (its max-age), within
// [lowest, highest]; `lowest` when it names none.
int64_t RefreshSeconds(std::string_view cache_control, int64_t lowest, int64_t highest);

// base64url without padding (padding is accepted when decoding).
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace platform::jwt
