// An identity provider of the test's own: signing keys made with OpenSSL at
// test time, tokens signed with them, and a small HTTP server on loopback
// serving the discovery document and the key set.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace testing_support {

class SigningKey {
public:
    static SigningKey Rsa(std::string kid, int bits = 2048);
    static SigningKey P256(std::string kid);

    const std::string& Kid() const { return kid_; }
    // The public key as a JWK (with "kid", "use" and "alg").
    boost::json::object Jwk() const;
    // The public key in PEM, as a key set's neighbour might publish it.
    std::string PublicPem() const;
    // A compact token: header {"alg", "kid", "typ"} plus `extra_header`, signed.
    std::string Sign(const boost::json::object& claims, const boost::json::object& extra_header = {}) const;

private:
    std::string kid_;
    bool rsa_ = true;
    std::shared_ptr<EVP_PKEY> pkey_;
};

// A token with the given header, signed with HMAC-SHA256 under `secret`.
std::string SignHs256(const boost::json::object& header, const boost::json::object& claims, std::string_view secret);
// A token with {"alg":"none"} and an empty signature.
std::string UnsignedToken(const boost::json::object& claims, std::string_view kid);

// A server on loopback that answers its connections one at a time, in a
// thread of its own: `serve` gets each connection's socket and the head of
// the request read from it, and the connection is closed after it.
class LoopbackServer {
public:
    using Serve = std::function<void(int fd, const std::string& head)>;
    // Listens on `port` (0: one the system picks).
    explicit LoopbackServer(Serve serve, uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    uint16_t Port() const { return port_; }

private:
    Serve serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TestIdentityProvider {
public:
    // Listens on a loopback port; `path` is the issuer's path ("/realms/portal").
    explicit TestIdentityProvider(std::string path = "/realms/portal");
    ~TestIdentityProvider();

    std::string Issuer() const;
    uint16_t Port() const { return port_; }
    void SetKeys(const std::vector<boost::json::object>& jwks);
    void SetCacheControl(std::string value);
    // The issuer and jwks_uri its discovery document names (empty: its own,
    // as served here), as when it stands behind a proxy.
    void Publish(std::string issuer, std::string jwks_uri);
    // Key set documents served so far.
    int KeySetFetches() const { return fetches_.load(); }
    // The head of every request it has answered, in order.
    std::vector<std::string> Heads() const;
    // Stops answering (the port is closed) and starts again on the same port.
    void Stop();
    void Start();

private:
    std::string Answer(const std::string& request);

    std::string path_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::string keys_ = R"({"keys":[]})";
    std::string cache_control_ = "public, max-age=600";
    std::string published_issuer_, published_jwks_uri_;
    std::atomic<int> fetches_{0};
    std::vector<std::string> heads_;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace testing_support
