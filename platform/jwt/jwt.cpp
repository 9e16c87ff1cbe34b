/*
 * Reads signed tokens and the public keys to check them with, using OpenSSL for the cryptography.
 * KeySet::Parse turns a JSON key set into OpenSSL keys, and Decode splits a token into its
 * algorithm, key id, signed text, signature and claims. Decode proves nothing about who made the
 * token: the caller looks up a key by id, passes both to Verify, and then gives the claims to
 * CheckClaims, which compares issuer, audience and times. These steps do not call one another, so
 * their order and the handling of each result rest with the caller. RefreshSeconds stands apart
 * and derives a refresh interval from a Cache-Control header.
 */
#include "platform/jwt/jwt.hpp"

#include <boost/json/parse.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace platform::jwt {

namespace json = boost::json;

namespace {

// Binds OpenSSL's free function into the type, so the unique_ptr aliases below release their
// object on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A character's position is its six-bit value, 'A' being 0 and '_' 63. Encoding indexes it and
// decoding searches it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<json::object> ParseObject(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
}

// A missing member and one that is not a string both give an empty view; callers that must tell
// absence apart also ask contains(). The view points into the object, which must outlive it.
std::string_view StringOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// a + b and a - b, held at the ends of the 64-bit range.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum can overflow only when both operands have the same sign, so the sign of b tells which
    // end was passed. In the subtraction below it is the reverse: taking away a negative b
    // overflows upwards.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t SaturatingSub(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A NumericDate: an integer (one past 64 bits held at the largest) or a
// number with a fraction (floored; one past about 9e18 either way is none).
std::optional<int64_t> SecondsOf(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64())
        return v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(v.get_uint64());
    // The bound of 9e18 lies below 2^63, about 9.22e18, so the cast stays in range. 1700000000.9
    // becomes 1700000000, and -0.5 becomes -1.
    if (v.is_double() && std::isfinite(v.get_double()) && std::abs(v.get_double()) < 9e18)
        return static_cast<int64_t>(std::floor(v.get_double()));
    return std::nullopt;
}

// Builds a public key from the collected parameters, or returns null if any step fails. The
// builder remains the caller's.
std::shared_ptr<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    // The shared pointer takes over the raw key before the check, so a key that fails it is still
    // freed.
    std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    // Importing the numbers does not by itself settle that they form a valid key; this check
    // covers, for instance, whether an EC point lies on its curve.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

std::shared_ptr<EVP_PKEY> RsaKey(const json::object& jwk) {
    const auto n = Base64UrlDecode(StringOf(jwk, "n"));
    const auto e = Base64UrlDecode(StringOf(jwk, "e"));
    if (!n || !e || n->empty() || e->empty()) return nullptr;
    // Both numbers are unsigned and big-endian. The builder refers to them until FromParams has
    // converted it, so they must stay alive until that call.
    Bignum bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    Bignum bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    // Significant bits are counted, so leading zero bytes do not help a short modulus over the
    // limit: a 1024-bit key is refused however it is padded.
    if (!bn_n || !bn_e || BN_num_bits(bn_n.get()) < 2048) return nullptr;
    ParamBuild bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
        return nullptr;
    return FromParams("RSA", bld.get());
}

std::shared_ptr<EVP_PKEY> P256Key(const json::object& jwk) {
    if (StringOf(jwk, "crv") != "P-256") return nullptr;
    const auto x = Base64UrlDecode(StringOf(jwk, "x"));
    const auto y = Base64UrlDecode(StringOf(jwk, "y"));
    // Coordinates have a fixed width: one sent with its leading zero bytes dropped is refused, not
    // padded.
    if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
    // The byte 04 marks an uncompressed point, followed by x and y, 65 bytes in all. Like the RSA
    // numbers, the string must outlive the builder's conversion.
    const std::string point = "\x04" + *x + *y;
    ParamBuild bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    return FromParams("EC", bld.get());
}

// Gives no key for an entry that cannot be used here. "use" and "alg" may be missing, but when
// present they must say "sig" and the algorithm that goes with the key type; a value that is not a
// string counts as a mismatch.
std::optional<Key> ReadKey(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    const json::object& jwk = v.get_object();
    if (jwk.contains("use") && StringOf(jwk, "use") != "sig") return std::nullopt;
    Key key;
    key.kid = std::string(StringOf(jwk, "kid"));
    const std::string_view kty = StringOf(jwk, "kty");
    if (kty == "RSA") {
        key.alg = Alg::RS256;
        key.pkey = RsaKey(jwk);
    } else if (kty == "EC") {
        key.alg = Alg::ES256;
        key.pkey = P256Key(jwk);
    }
    // One test covers an unknown key type as well as key material that RsaKey or P256Key turned
    // down.
    if (!key.pkey) return std::nullopt;
    if (jwk.contains("alg") && StringOf(jwk, "alg") != (key.alg == Alg::RS256 ? "RS256" : "ES256")) return std::nullopt;
    return key;
}

// ES256 signs with the raw r||s; OpenSSL verifies the DER form.
std::optional<std::string> EcdsaDer(std::string_view raw) {
    if (raw.size() != 64) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(p, 32, nullptr);
    BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
    // On success the signature object owns r and s, so they are freed by hand only when this
    // fails. BN_free accepts null, which covers a failed conversion of either.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The first call with a null target returns the length alone. The second writes the bytes and
    // advances the pointer it is given, hence the separate variable `out`.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::nullopt;
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

}  // namespace

// Writes no '=' padding. At most 4 bits wait between bytes, so 12 are in use at once and older
// bits shifted off the top of acc do not matter.
std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    // Remaining bits are filled up with zeros on the right. The single byte 0x66 gives 25, 'Z',
    // and leaves the bits 10, which become 100000, 'g': the result is "Zg".
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Each full group of four characters holds three bytes; a single character beyond that has six
    // bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // For "Zg" the values 25 and 32 make 0x660 in 12 bits; the upper eight give 0x66 and the
        // four left are zero. "Zh" gives the same byte but leaves a 1 behind, which the check
        // after the loop refuses.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Bits left over must be zero: one text, one token.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::pair<KeySet, Err> KeySet::Parse(std::string_view text) {
    KeySet set;
    const auto doc = ParseObject(text);
    const json::value* keys = doc ? doc->if_contains("keys") : nullptr;
    if (!keys || !keys->is_array()) return {std::move(set), MakeError("not a key set: no \"keys\" array")};
    for (const json::value& v : keys->get_array()) {
        // Entries that give no key are passed over without an error, so one unsupported key does
        // not spoil the set. The set may therefore be empty although parsing succeeded.
        if (auto key = ReadKey(v)) set.keys_.push_back(std::move(*key));
    }
    return {std::move(set), Err{}};
}

// The first of several keys with the same id is returned. The pointer leads into this set and must
// not be used after the set is gone or changed.
const Key* KeySet::Find(std::string_view kid) const {
    for (const Key& k : keys_) {
        if (k.kid == kid) return &k;
    }
    return nullptr;
}

bool KeySet::SameKeys(const KeySet& other) const {
    const auto within = [](const std::vector<Key>& some, const std::vector<Key>& all) {
        return std::all_of(some.begin(), some.end(), [&](const Key& k) {
            return std::any_of(all.begin(), all.end(), [&](const Key& o) {
                return o.kid == k.kid && o.alg == k.alg && EVP_PKEY_eq(o.pkey.get(), k.pkey.get()) == 1;
            });
        });
    };
    // Inclusion is tested both ways because order and repeats do not count: {A, A} equals {A},
    // while {A} and {A, B} differ.
    return within(keys_, other.keys_) && within(other.keys_, keys_);
}

std::pair<Token, Err> Decode(std::string_view text) {
    Token t;
    const size_t first = text.find('.');
    // Without a first dot the second is npos too, so the test below covers both cases. "a.b" and
    // "a.b.c.d" fail, "a.b.c" passes.
    const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return {std::move(t), MakeError("token: not three parts")};
    const auto header_text = Base64UrlDecode(text.substr(0, first));
    const auto payload_text = Base64UrlDecode(text.substr(first + 1, second - first - 1));
    auto signature = Base64UrlDecode(text.substr(second + 1));
    if (!header_text || !payload_text || !signature) return {std::move(t), MakeError("token: not base64url")};
    auto header = ParseObject(*header_text);
    auto payload = ParseObject(*payload_text);
    if (!header || !payload) return {std::move(t), MakeError("token: header or payload is not a JSON object")};
    const std::string_view alg = StringOf(*header, "alg");
    // The header may name one of two algorithms; anything else, "none" or a missing name included,
    // is refused.
    if (alg == "RS256") {
        t.alg = Alg::RS256;
    } else if (alg == "ES256") {
        t.alg = Alg::ES256;
    } else {
        return {std::move(t), MakeError("token: algorithm \"" + std::string(alg) + "\" is not accepted")};
    }
    // "crit" lists extensions a reader must understand or else reject the token. None are
    // supported, so its presence is enough to refuse.
    if (header->contains("crit")) return {std::move(t), MakeError("token: critical extensions are not understood")};
    t.kid = std::string(StringOf(*header, "kid"));
    // The signature covers the encoded header and payload with the dot between them, exactly as
    // received. Encoding the parsed JSON again could give different bytes.
    t.signed_part = text.substr(0, second);
    t.signature = std::move(*signature);
    t.claims = std::move(*payload);
    return {std::move(t), Err{}};
}

bool Verify(const Token& token, const Key& key) {
    // The key decides the algorithm, not the token: one that names ES256 is never tried against an
    // RSA key.
    if (token.alg != key.alg || !key.pkey) return false;
    // Declared outside the branch because sig views it until the verification below.
    std::string der;
    std::string_view sig = token.signature;
    if (token.alg == Alg::ES256) {
        auto converted = EcdsaDer(sig);
        if (!converted) return false;
        der = std::move(*converted);
        sig = der;
    }
    MdCtx md(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a wrong signature and may return a negative value for other
    // errors, so success is tested as exactly 1.
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(token.signed_part.data()),
                            token.signed_part.size()) == 1;
}

// The identity is filled in after all checks have passed, so an error comes with a default one.
// `now` and the leeway are in seconds, like the claims.
std::pair<Identity, Err> CheckClaims(const json::object& claims, const Expect& expect, int64_t now) {
    Identity id;
    // StringOf reads a missing issuer as empty, so contains() keeps it from matching an empty
    // expected one.
    if (StringOf(claims, "iss") != expect.issuer || !claims.contains("iss"))
        return {id, MakeError("token: issuer is not the expected one")};
    bool audience = false;
    if (const json::value* aud = claims.if_contains("aud")) {
        // The audience may be one string or an array; in an array one match is enough, and entries
        // that are not strings are passed over.
        if (aud->is_string()) audience = aud->get_string() == expect.audience;
        if (aud->is_array()) {
            const auto& list = aud->get_array();
            audience = std::any_of(list.begin(), list.end(),
                                   [&](const json::value& v) { return v.is_string() && v.get_string() == expect.audience; });
        }
    }
    if (!audience) return {id, MakeError("token: audience does not hold the expected one")};
    const json::value* exp = claims.if_contains("exp");
    const auto exp_at = exp ? SecondsOf(*exp) : std::nullopt;
    if (!exp_at) return {id, MakeError("token: no expiry")};
    // The leeway extends the token's life at both ends. With now 1000 and leeway 60, an expiry of
    // 940 is refused and 941 accepted; below, a start of 1060 is accepted and 1061 refused.
    if (*exp_at <= SaturatingSub(now, expect.leeway)) return {id, MakeError("token: expired")};
    if (const json::value* nbf = claims.if_contains("nbf")) {
        const auto nbf_at = SecondsOf(*nbf);
        // A missing "nbf" is fine, but one that cannot be read as a time is refused.
        if (!nbf_at || *nbf_at > SaturatingAdd(now, expect.leeway)) return {id, MakeError("token: not valid yet")};
    }
    id.sub = std::string(StringOf(claims, "sub"));
    id.preferred_username = std::string(StringOf(claims, "preferred_username"));
    id.exp = *exp_at;
    return {id, Err{}};
}

int64_t RefreshSeconds(std::string_view cache_control, int64_t lowest, int64_t highest) {
    int64_t seconds = lowest;
    const size_t at = cache_control.find("max-age=");
    // The name must start the header or follow a space or comma, so "x-max-age=5" is not taken for
    // it.
    if (at != std::string_view::npos && (at == 0 || cache_control[at - 1] == ' ' || cache_control[at - 1] == ',')) {
        constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
        int64_t v = 0;
        bool digits = false;
        for (size_t i = at + 8; i < cache_control.size() && cache_control[i] >= '0' && cache_control[i] <= '9'; ++i) {
            digits = true;
            const int64_t digit = cache_control[i] - '0';
            // The test comes before the multiplication, so a long run of digits is held at the
            // largest value instead of overflowing.
            v = v > (kMost - digit) / 10 ? kMost : v * 10 + digit;
        }
        if (digits) seconds = v;
    }
    // With limits of 60 and 3600, "max-age=600" gives 600, 10 gives 60 and 86400 gives 3600;
    // without a usable number the result is 60. `lowest` must not exceed `highest`, as std::clamp
    // requires.
    return std::clamp(seconds, lowest, highest);
}

}  // namespace platform::jwt
