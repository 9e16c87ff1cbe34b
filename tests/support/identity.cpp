/*
 * Makes signed, HMAC-signed and unsigned JSON Web Tokens and runs a small loopback HTTP server
 * that publishes the matching public keys as an identity provider would. A key's Jwk() goes into
 * SetKeys, and Answer hands the stored set to whoever fetches the certs path that the discovery
 * document names. Requests are answered on the server's own thread, so the key set, the cache
 * header, the published overrides and the recorded requests are guarded by mu_.
 */
#include "tests/support/identity.hpp"

#include "platform/jwt/jwt.hpp"
#include "platform/s3/sigv4.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

namespace json = boost::json;
using platform::jwt::Base64UrlEncode;

namespace {

// Big-endian bytes of one key number. With pad 0 the length is the shortest that fits, so an
// exponent of 65537 gives the three bytes 01 00 01; a positive pad fixes the length and keeps
// leading zeros.
std::string BignumBytes(EVP_PKEY* key, const char* name, int pad) {
    BIGNUM* bn = nullptr;
    // A null bn makes OpenSSL allocate the number, so it has to be freed here.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key parameter");
    std::string out(static_cast<size_t>(pad > 0 ? pad : BN_num_bytes(bn)), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

// The signature covers exactly these bytes, so callers sign and send the same string instead of
// serialising twice.
std::string SigningInput(const json::object& header, const json::object& claims) {
    return Base64UrlEncode(json::serialize(header)) + "." + Base64UrlEncode(json::serialize(claims));
}

}  // namespace

SigningKey SigningKey::Rsa(std::string kid, int bits) {
    SigningKey k;
    k.kid_ = std::move(kid);
    k.pkey_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
    if (!k.pkey_) throw std::runtime_error("RSA key generation failed");
    return k;
}

SigningKey SigningKey::P256(std::string kid) {
    SigningKey k;
    k.kid_ = std::move(kid);
    k.rsa_ = false;
    k.pkey_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k.pkey_) throw std::runtime_error("P-256 key generation failed");
    return k;
}

// Public parts only. The key type, algorithm and parameters follow rsa_, which P256 clears.
json::object SigningKey::Jwk() const {
    json::object jwk{{"kid", kid_}, {"use", "sig"}};
    if (rsa_) {
        jwk["kty"] = "RSA";
        jwk["alg"] = "RS256";
        jwk["n"] = Base64UrlEncode(BignumBytes(pkey_.get(), OSSL_PKEY_PARAM_RSA_N, 0));
        jwk["e"] = Base64UrlEncode(BignumBytes(pkey_.get(), OSSL_PKEY_PARAM_RSA_E, 0));
    } else {
        jwk["kty"] = "EC";
        jwk["alg"] = "ES256";
        jwk["crv"] = "P-256";
        // Coordinates are always 32 bytes in a P-256 JWK; about one in 256 starts with a zero byte
        // that the shortest form would drop.
        jwk["x"] = Base64UrlEncode(BignumBytes(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
        jwk["y"] = Base64UrlEncode(BignumBytes(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    }
    return jwk;
}

std::string SigningKey::PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey_.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into pem before the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

// extra_header is applied last and can replace alg, kid or typ. The signature still comes from
// this key with SHA-256, so a token can be made whose header disagrees with how it was signed.
std::string SigningKey::Sign(const json::object& claims, const json::object& extra_header) const {
    json::object header{{"alg", rsa_ ? "RS256" : "ES256"}, {"kid", kid_}, {"typ", "JWT"}};
    for (const auto& kv : extra_header) header[kv.key()] = kv.value();
    const std::string input = SigningInput(header, claims);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey_.get());
    // This call only asks for the largest possible size. A DER-encoded ECDSA signature is often
    // shorter, hence the resize after the real call.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    if (!rsa_) {
        // DER to the raw r||s the token carries.
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets p and not the string's own.
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        std::string raw(64, '\0');
        // DER integers vary in length, so each is padded to 32 bytes: r fills bytes 0 to 31, s
        // bytes 32 to 63.
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(es);
        sig = raw;
    }
    return input + "." + Base64UrlEncode(sig);
}

std::string SignHs256(const json::object& header, const json::object& claims, std::string_view secret) {
    const std::string input = SigningInput(header, claims);
    return input + "." + Base64UrlEncode(platform::s3::HmacSha256(secret, input));
}

// The trailing dot leaves the third part, the signature, empty.
std::string UnsignedToken(const json::object& claims, std::string_view kid) {
    return SigningInput(json::object{{"alg", "none"}, {"kid", kid}, {"typ", "JWT"}}, claims) + ".";
}

// ---------------------------------------------------------------- servers

LoopbackServer::LoopbackServer(Serve serve, uint16_t port) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back the one it chose.
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens. Connections are served one at a time, and the 50 ms
    // poll limits how long an idle thread takes to notice stop_.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            std::string head;
            char buf[4096];
            // Ends at the blank line, after 64 KiB, on two silent seconds or when the peer closes;
            // serve_ gets whatever had arrived, even an incomplete head.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd c{conn, POLLIN, 0};
                if (::poll(&c, 1, 2000) <= 0) break;
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            serve_(conn, head);
            ::close(conn);
        }
    });
}

// The join comes before the close, so the thread never polls a descriptor that is already closed.
LoopbackServer::~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// ---------------------------------------------------------------- the provider

TestIdentityProvider::TestIdentityProvider(std::string path) : path_(std::move(path)) { Start(); }

TestIdentityProvider::~TestIdentityProvider() { Stop(); }

std::string TestIdentityProvider::Issuer() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }

void TestIdentityProvider::SetKeys(const std::vector<json::object>& jwks) {
    json::array keys;
    for (const auto& k : jwks) keys.push_back(k);
    std::lock_guard lock(mu_);
    keys_ = json::serialize(json::object{{"keys", std::move(keys)}});
}

void TestIdentityProvider::SetCacheControl(std::string value) {
    std::lock_guard lock(mu_);
    cache_control_ = std::move(value);
}

// An empty argument brings back the value derived from Issuer(); another one lets the discovery
// document name a different issuer or key address.
void TestIdentityProvider::Publish(std::string issuer, std::string jwks_uri) {
    std::lock_guard lock(mu_);
    published_issuer_ = std::move(issuer);
    published_jwks_uri_ = std::move(jwks_uri);
}

// Passing port_ back in keeps the issuer URL the same across Stop and Start. Stop has to come
// first, as the old server would still hold the port.
void TestIdentityProvider::Start() {
    server_ = std::make_unique<LoopbackServer>([this](int fd, const std::string& head) {
        const std::string answer = Answer(head);
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }, port_);
    port_ = server_->Port();
}

// Destroying the server joins its thread, so no answer is in progress afterwards; the keys and
// recorded requests stay.
void TestIdentityProvider::Stop() { server_.reset(); }

std::vector<std::string> TestIdentityProvider::Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
}

std::string TestIdentityProvider::Answer(const std::string& request) {
    const size_t sp1 = request.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    // "GET /x HTTP/1.1" has spaces at 3 and 6, giving "/x". Without two spaces the target is empty
    // and gets the 404.
    const std::string target = sp2 == std::string::npos ? std::string() : request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string body, cache_control;
    int status = 200;
    {
        std::lock_guard lock(mu_);
        // Recorded before routing, so requests answered with 404 are kept too.
        heads_.push_back(request);
    }
    if (target == path_ + "/.well-known/openid-configuration") {
        std::lock_guard lock(mu_);
        // Issuer() takes no lock, so it can be called while mu_ is held.
        const std::string issuer = published_issuer_.empty() ? Issuer() : published_issuer_;
        const std::string jwks_uri =
            published_jwks_uri_.empty() ? Issuer() + "/protocol/openid-connect/certs" : published_jwks_uri_;
        body = json::serialize(json::object{{"issuer", issuer}, {"jwks_uri", jwks_uri}});
    } else if (target == path_ + "/protocol/openid-connect/certs") {
        std::lock_guard lock(mu_);
        body = keys_;
        cache_control = cache_control_;
        // Counts key set downloads only, not discovery requests.
        ++fetches_;
    } else {
        status = 404;
        body = "{}";
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!cache_control.empty()) head += "Cache-Control: " + cache_control + "\r\n";
    return head + "\r\n" + body;
}

}  // namespace testing_support
