// The test object store from the tests' side: its configuration, a client
// of it, what it holds unfinished; and the bytes tests upload.
#include "tests/support/support.hpp"

#include "platform/s3/sigv4.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>

namespace testing_support {

// Overwrites only the object store's settings and leaves the rest of `cfg` alone. A variable that
// is not set arrives as an empty string, through Env. UseSSL is off, so the endpoint must speak
// plain HTTP.
void UseTestStore(config::Config& cfg, const std::string& bucket) {
    auto& m = cfg.ObjectStorage.MinioStorage;
    m.Endpoint = Env("PORTAL_TEST_S3_ENDPOINT");
    m.AccessKeyID = Env("PORTAL_TEST_S3_ACCESS_KEY");
    m.SecretAccessKey = Env("PORTAL_TEST_S3_SECRET_KEY");
    m.Location = Env("PORTAL_TEST_S3_REGION");
    m.UseSSL = false;
    m.BucketName = bucket;
}

// An empty `endpoint` means the one in the environment; a test passes another to put a relay in
// between. The text opens a table of its own, so keys of [objectstorage] itself must come before
// it. Values go between quotes as they are and must hold no quote or backslash.
std::string TestStoreToml(const std::string& bucket, const std::string& endpoint) {
    return "[objectstorage.miniostorage]\nendpoint = \"" + (endpoint.empty() ? Env("PORTAL_TEST_S3_ENDPOINT") : endpoint) +
           "\"\naccess-key-id = \"" + Env("PORTAL_TEST_S3_ACCESS_KEY") + "\"\nsecret-access-key = \"" +
           Env("PORTAL_TEST_S3_SECRET_KEY") + "\"\nbucket-name = \"" + bucket + "\"\nlocation = \"" +
           Env("PORTAL_TEST_S3_REGION") + "\"\n";
}

// Runs one coroutine to its end in the calling thread, on an io_context that lives for this call
// only. Gives an empty string on success, else the error's text.
std::string WithStoreClient(const std::string& endpoint, const std::string& access_key, const std::string& secret_key,
                            const std::string& region,
                            const std::function<boost::asio::awaitable<platform::Err>(platform::s3::Client&)>& work) {
    boost::asio::io_context io;
    platform::s3::Options opts;
    opts.Creds = platform::s3::Credentials{access_key, secret_key, ""};
    opts.Region = region;
    auto made = platform::s3::Client::New(io.get_executor(), endpoint, opts);
    if (made.second) return made.second.Text();
    // Only queues the coroutine; it runs inside io.run(), which returns when no work is left. The
    // future is ready by then, and get() rethrows what `work` threw.
    auto done = boost::asio::co_spawn(io, work(*made.first), boost::asio::use_future);
    io.run();
    const platform::Err e = done.get();
    return e ? e.Text() : std::string();
}

std::string PutObjectDirectly(const std::string& endpoint, const std::string& access_key, const std::string& secret_key,
                              const std::string& region, const std::string& bucket, const std::string& name,
                              std::string_view data) {
    // The lambda may capture by reference because WithStoreClient returns only after the coroutine
    // has ended.
    return WithStoreClient(endpoint, access_key, secret_key, region,
                           [&](platform::s3::Client& client) -> boost::asio::awaitable<platform::Err> {
                               auto [exists, e] = co_await client.BucketExists(bucket);
                               if (e) co_return e;
                               if (!exists) {
                                   if (platform::Err m = co_await client.MakeBucket(bucket, region)) co_return m;
                               }
                               co_return co_await client.PutObject(bucket, name, data, static_cast<int64_t>(data.size()));
                           });
}

std::vector<std::string> PendingUploads(const std::string& bucket) {
    std::vector<std::string> keys;
    const std::string err = WithStoreClient(
        Env("PORTAL_TEST_S3_ENDPOINT"), Env("PORTAL_TEST_S3_ACCESS_KEY"), Env("PORTAL_TEST_S3_SECRET_KEY"),
        Env("PORTAL_TEST_S3_REGION"), [&](platform::s3::Client& client) -> boost::asio::awaitable<platform::Err> {
            auto [pending, e] = co_await client.ListMultipartUploads(bucket);
            for (const auto& p : pending) keys.push_back(p.Key);
            co_return e;
        });
    // A failed listing becomes an entry in parentheses, so a test that expects an empty list fails
    // and shows the reason.
    if (!err.empty()) keys.push_back("(" + err + ")");
    return keys;
}

std::string Sha256Of(std::string_view data) { return platform::s3::Sha256Hex(data); }

std::string PseudoRandomBytes(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    // The + 1 makes seed 0 start from 1: from a state of zero the shifts below would give nothing
    // but zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step copies only what is left: for n = 10, eight bytes at 0 and two at 8.
        std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return out;
}

}  // namespace testing_support
