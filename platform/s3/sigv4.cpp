/*
 * Builds the Authorization value of a signed S3 request from string functions that feed one
 * another. Authorization joins the scope, the signed header names and the signature; the signature
 * is an HMAC over the string to sign, which carries the hash of the canonical request. The signed
 * list and the canonical request both take their headers from CanonicalHeaders, so names and order
 * agree. The path is copied in as given and must already be encoded, while query parts are encoded
 * here.
 */
#include "platform/s3/sigv4.hpp"

#include "platform/core/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace platform::s3 {

namespace {

using platform::Lower;

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string CanonicalValue(std::string_view v) {
    std::string out;
    bool blank = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only noted here and written before the next other character, so trailing
            // blanks vanish and leading ones never count: "  a   b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Lower-case name -> canonical values joined by ','.
std::map<std::string, std::string> CanonicalHeaders(const SignRequest& r) {
    std::map<std::string, std::string> h;
    for (const auto& [name, value] : r.headers) {
        auto [it, fresh] = h.try_emplace(Lower(name), CanonicalValue(value));
        // Repeated names merge in the order given: X-A with 1, then x-a with 2, yield x-a:1,2.
        if (!fresh) it->second += "," + CanonicalValue(value);
    }
    return h;
}

}  // namespace

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string Sha256Hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Unsigned, because a negative char is undefined input to isalnum and would index kDigits out
    // of range; byte 0xC3 becomes %C3.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::string ObjectPath(std::string_view bucket, std::string_view key) {
    std::string path = "/" + UriEncode(bucket, false);
    if (!key.empty()) path += "/" + UriEncode(key, true);
    return path;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> enc;
    enc.reserve(query.size());
    for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
    // Sorted after encoding, since encoding changes the order: "a-" precedes "a/" as plain text,
    // but "a%2F" precedes "a-". Equal names fall back to their values.
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) {
        if (!out.empty()) out.push_back('&');
        out += k + "=" + v;
    }
    return out;
}

std::string SignedHeaders(const SignRequest& r) {
    std::string out;
    for (const auto& [name, value] : CanonicalHeaders(r)) {
        if (!out.empty()) out.push_back(';');
        out += name;
    }
    return out;
}

std::string CanonicalRequest(const SignRequest& r) {
    std::string out;
    out.append(r.method).push_back('\n');
    out.append(r.path.empty() ? std::string_view("/") : r.path).push_back('\n');
    out.append(CanonicalQuery(r.query)).push_back('\n');
    for (const auto& [name, value] : CanonicalHeaders(r)) out += name + ":" + value + "\n";
    // Each header line already ends in a newline, so this one makes the blank line that closes the
    // header block.
    out.push_back('\n');
    out.append(SignedHeaders(r)).push_back('\n');
    out.append(r.payload_hash);
    return out;
}

std::string Scope(const SignRequest& r) {
    std::string out(r.amz_date.substr(0, 8));
    out.append("/").append(r.region).append("/").append(r.service).append("/aws4_request");
    return out;
}

std::string StringToSign(const SignRequest& r) {
    std::string out = "AWS4-HMAC-SHA256\n";
    out.append(r.amz_date).push_back('\n');
    out.append(Scope(r)).push_back('\n');
    out.append(Sha256Hex(CanonicalRequest(r)));
    return out;
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region, std::string_view service) {
    // Each raw digest is the key of the next step, so the order is fixed and hex text in between
    // would change the result.
    std::string k = HmacSha256("AWS4" + std::string(secret), date);
    k = HmacSha256(k, region);
    k = HmacSha256(k, service);
    return HmacSha256(k, "aws4_request");
}

std::string Signature(const SignRequest& r, std::string_view secret) {
    // The date, region and service must be the ones Scope writes, or the key would not match the
    // scope named in the header.
    const std::string key = SigningKey(secret, r.amz_date.substr(0, 8), r.region, r.service);
    return Hex(HmacSha256(key, StringToSign(r)));
}

std::string Authorization(const SignRequest& r, const Credentials& creds) {
    return "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + Scope(r) + ",SignedHeaders=" + SignedHeaders(r) +
           ",Signature=" + Signature(r, creds.SecretAccessKey);
}

}  // namespace platform::s3
