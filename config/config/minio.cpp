/*
 * Turns the object-storage settings into a store client and, where asked, makes sure its bucket is
 * there. ConnectMinio takes its client from Client, tries to create the bucket, and looks for an
 * existing one only when creation fails. Outcomes reach standard error through PlainLog, while
 * errors also go back to the caller.
 */
#include "config/config/minio.hpp"

#include "platform/core/output.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <ctime>
#include <string>

namespace config {

void PlainLog(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The prefix takes 20 characters with a four-digit year, plus the terminator.
    char prefix[32];
    const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(prefix, n);
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    platform::WriteAll(STDERR_FILENO, line);
}

// The result refers to cfg without copying it, so cfg must outlive it and any ConnectMinio still
// running.
std::unique_ptr<MinioStorage> NewMinio(const Config& cfg) { return std::make_unique<MinioStorage>(MinioStorage{cfg}); }

std::pair<std::unique_ptr<platform::s3::Client>, platform::Err> MinioStorage::Client(boost::asio::any_io_executor ex,
                                                                                    std::string traceparent) const {
    const MinioStorageConfig& m = Cfg.ObjectStorage.MinioStorage;
    platform::s3::Options opts;
    opts.Creds = platform::s3::Credentials{m.AccessKeyID, m.SecretAccessKey, ""};
    opts.Secure = m.UseSSL;
    // Only the client's region falls back to the default; MakeBucket later gets Location as
    // configured, even empty.
    opts.Region = m.Location.empty() ? std::string(platform::s3::kDefaultRegion) : m.Location;
    auto made = platform::s3::Client::New(std::move(ex), m.Endpoint, std::move(opts));
    if (made.second) PlainLog(made.second.Text());
    else made.first->SetTraceparent(std::move(traceparent));
    return made;
}

boost::asio::awaitable<std::pair<std::unique_ptr<platform::s3::Client>, platform::Err>> MinioStorage::ConnectMinio(std::string traceparent) const {
    using Result = std::pair<std::unique_ptr<platform::s3::Client>, platform::Err>;
    const MinioStorageConfig& m = Cfg.ObjectStorage.MinioStorage;
    auto [client, err] = Client(co_await boost::asio::this_coro::executor, std::move(traceparent));
    // Client has already logged this error, so no second line is written.
    if (err) co_return Result{nullptr, err};

    platform::Err created = co_await client->MakeBucket(m.BucketName, m.Location);
    if (!created) {
        PlainLog("Successfully created " + m.BucketName + "\n");
        co_return Result{std::move(client), platform::Err{}};
    }
    // Any creation error leads here, so an account that may not create buckets can still use an
    // existing one.
    auto [exists, exists_err] = co_await client->BucketExists(m.BucketName);
    if (!exists_err && exists) {
        PlainLog("We already own " + m.BucketName + "\n");
        co_return Result{std::move(client), platform::Err{}};
    }
    // The creation's error tells why the bucket cannot be used.
    PlainLog(created.Text());
    co_return Result{nullptr, created};
}

}  // namespace config
