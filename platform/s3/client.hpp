// A small S3 client: path-style requests signed with AWS Signature Version 4,
// over HTTP or HTTPS, run as coroutines on the caller's executor.
//
// One client keeps at most one connection to the store and reuses it for the
// requests made through it; it is meant to live for one piece of work.
#pragma once

#include "platform/core/error.hpp"
#include "platform/s3/sigv4.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::s3 {

namespace asio = boost::asio;

struct Options {
    Credentials Creds;
    bool Secure = false;  // HTTPS
    std::string Region;   // empty: us-east-1
};

inline constexpr std::string_view kDefaultRegion = "us-east-1";

// An error answer of the store: its XML error's code and message.
class StoreError final : public ErrorBase {
public:
    StoreError(int status, std::string code, std::string message)
        : Status(status), Code(std::move(code)), Message(std::move(message)) {}
    std::string Text() const override { return Message; }

    int Status;
    std::string Code;
    std::string Message;
};

// Checks of the client itself, made before the store is contacted.
Err CheckBucketName(std::string_view bucket);
Err CheckObjectName(std::string_view name);
// "host" or "host:port" without scheme, user or path; fills host and port
// (the scheme's default when none is given).
Err ParseEndpoint(std::string_view endpoint, bool secure, std::string& host, std::string& port);

// The body of a bucket creation: none for us-east-1, else the location constraint.
std::string CreateBucketBody(std::string_view region);
// The message (else the code) of an XML error body; empty when there is none.
std::pair<std::string, std::string> ParseErrorBody(std::string_view xml);

class Client;

// One stored part of a multipart upload.
struct UploadedPart {
    int Number = 0;     // 1 to kMaxParts
    std::string ETag;   // as the store gave it
};
inline constexpr int kMaxParts = 10000;
// Every part but the last holds at least this much.
inline constexpr size_t kMinPartBytes = 5u << 20;
// A multipart upload the store holds.
struct PendingUpload {
    std::string Key, UploadId;
    std::optional<int64_t> Initiated;  // Unix seconds
};
// The body that completes a multipart upload of `parts`.
std::string CompleteMultipartBody(const std::vector<UploadedPart>& parts);

// What the store says of an object.
struct ObjectInfo {
    uint64_t Size = 0;                     // of the whole object
    std::string ETag;                      // as the store gives it, quotes included; empty when it gives none
    std::optional<int64_t> LastModified;   // Unix seconds; none when the store gives none
};

// Bytes first..last (both included) of an object.
struct Span {
    uint64_t First = 0;
    uint64_t Last = 0;
};

// An object opened for reading: its bytes are fetched while they are read.
class Object {
public:
    Object() = default;
    // Asks the store for the object, or with `span` for those bytes of it
    // only (a ranged GET), and with `if_match` only while the object's tag
    // is still that one (else the store's 412); the store's error when it
    // has none. No byte of the object is read yet.
    asio::awaitable<Err> Open(std::optional<Span> span = std::nullopt, std::string_view if_match = {});
    // The bytes this reading carries (the span's length, or the object's
    // size), once Open has succeeded.
    uint64_t Size() const { return size_; }
    // What the store said of the whole object, once Open has succeeded.
    const ObjectInfo& Info() const { return info_; }
    // Reads the next bytes into `out` (at most `size`): how many, 0 at the end.
    asio::awaitable<std::pair<size_t, Err>> Read(char* out, size_t size);
    void Close();

private:
    friend class Client;
    Client* client_ = nullptr;
    std::string bucket_, name_;
    uint64_t size_ = 0;
    ObjectInfo info_;
};

class Client {
public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A client for `endpoint`; an error when the endpoint is not host[:port].
    static std::pair<std::unique_ptr<Client>, Err> New(asio::any_io_executor ex, std::string_view endpoint, Options opts);

    // Creates the bucket in `region` (empty: us-east-1). An existing bucket is
    // the store's error (BucketAlreadyOwnedByYou, BucketAlreadyExists).
    asio::awaitable<Err> MakeBucket(std::string_view bucket, std::string_view region);
    asio::awaitable<std::pair<bool, Err>> BucketExists(std::string_view bucket);
    // Stores `data` (of `size` bytes) as application/octet-stream.
    asio::awaitable<Err> PutObject(std::string_view bucket, std::string_view name, std::string_view data, int64_t size);
    // Multipart uploads: an object written in parts (each but the last of at
    // least kMinPartBytes) that appears, whole, only once completed. An
    // upload that is not completed must be aborted, or its parts stay in
    // the store. The upload's id is the store's.
    asio::awaitable<std::pair<std::string, Err>> CreateMultipartUpload(std::string_view bucket, std::string_view name);
    // Stores part `number` (1 to kMaxParts); its tag, to complete with.
    asio::awaitable<std::pair<std::string, Err>> UploadPart(std::string_view bucket, std::string_view name,
                                                            std::string_view upload_id, int number, std::string_view data);
    asio::awaitable<Err> CompleteMultipartUpload(std::string_view bucket, std::string_view name, std::string_view upload_id,
                                                 const std::vector<UploadedPart>& parts);
    // An upload the store no longer knows is no error.
    asio::awaitable<Err> AbortMultipartUpload(std::string_view bucket, std::string_view name, std::string_view upload_id);
    // The multipart uploads of the bucket begun and neither completed nor
    // aborted (the first 1,000).
    asio::awaitable<std::pair<std::vector<PendingUpload>, Err>> ListMultipartUploads(std::string_view bucket);
    // An object that does not exist is no error.
    asio::awaitable<Err> DeleteObject(std::string_view bucket, std::string_view name);
    // Checks the names; the transfer happens in Object::Open and Read.
    std::pair<Object, Err> GetObject(std::string_view bucket, std::string_view name);
    // The size, tag and time of an object, from its metadata alone.
    asio::awaitable<std::pair<ObjectInfo, Err>> StatObject(std::string_view bucket, std::string_view name);

    // Every request from now on carries this trace context (empty: none).
    void SetTraceparent(std::string traceparent);

private:
    friend class Object;
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::s3
