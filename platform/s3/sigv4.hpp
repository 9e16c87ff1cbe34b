// AWS Signature Version 4 for S3 requests, and the URI encoding it requires.
// Pure functions: no network, no clock.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::s3 {

// Static credentials. An empty session token sends no token header.
struct Credentials {
    std::string AccessKeyID;
    std::string SecretAccessKey;
    std::string SessionToken;
};

inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`, as raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Percent-encodes every byte but the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~), in upper-case hex; '/' is kept when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// The path of a path-style request: "/bucket", or "/bucket/key" with the key
// encoded as above ('/' kept). Nothing in a key can reach the query, the host
// or the request line.
std::string ObjectPath(std::string_view bucket, std::string_view key = {});

struct SignRequest {
    std::string_view method;
    std::string_view path;                                 // already encoded (ObjectPath)
    std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
    std::vector<std::pair<std::string, std::string>> headers;  // the headers to sign, host included
    std::string_view payload_hash;                         // hex SHA-256 of the body
    std::string_view amz_date;                             // 20130524T000000Z
    std::string_view region;
    std::string_view service = "s3";
};

// The canonical query string: names and values encoded, sorted by name.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
// "host;x-amz-date": lower-case names, sorted, joined by ';'.
std::string SignedHeaders(const SignRequest& r);
std::string CanonicalRequest(const SignRequest& r);
// "20130524/us-east-1/s3/aws4_request"
std::string Scope(const SignRequest& r);
std::string StringToSign(const SignRequest& r);
// The derived key, raw bytes.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region, std::string_view service);
// Hex signature of the request.
std::string Signature(const SignRequest& r, std::string_view secret);
// The value of the Authorization header.
std::string Authorization(const SignRequest& r, const Credentials& creds);

}  // namespace platform::s3
