#include "platform/s3/writer.hpp"

#include <algorithm>

namespace platform::s3 {

ObjectWriter::ObjectWriter(Client& client, std::string bucket, std::string name, size_t part_bytes)
    : client_(client), bucket_(std::move(bucket)), name_(std::move(name)), part_bytes_(std::max(part_bytes, kMinPartBytes)) {}

size_t ObjectWriter::PartBytes(uint64_t most, size_t least) {
    const uint64_t needed = (most + kMaxParts - 1) / kMaxParts;
    const uint64_t mib = 1u << 20;
    return static_cast<size_t>(std::max<uint64_t>({least, kMinPartBytes, (needed + mib - 1) / mib * mib}));
}

void ObjectWriter::Resume(std::string upload_id, std::vector<UploadedPart> parts, std::string held) {
    upload_id_ = std::move(upload_id);
    parts_ = std::move(parts);
    held_ = std::move(held);
    stored_ = 0;
}

asio::awaitable<Err> ObjectWriter::Begin() {
    if (!upload_id_.empty()) co_return Err{};
    auto [id, err] = co_await client_.CreateMultipartUpload(bucket_, name_);
    if (err) co_return err;
    upload_id_ = std::move(id);
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::SendPart(std::string_view bytes) {
    if (Err e = co_await Begin()) co_return e;
    const int number = parts_.empty() ? 1 : parts_.back().Number + 1;
    auto [etag, err] = co_await client_.UploadPart(bucket_, name_, upload_id_, number, bytes);
    if (err) co_return err;
    parts_.push_back(UploadedPart{number, std::move(etag)});
    stored_ += bytes.size();
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::Write(std::string_view bytes) {
    // One block for the part, not a chain of ever larger ones.
    if (held_.capacity() < part_bytes_ && held_.size() + bytes.size() > 64 * 1024) held_.reserve(part_bytes_);
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), part_bytes_ - std::min(part_bytes_, held_.size()));
        held_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (held_.size() < part_bytes_) break;
        if (Err e = co_await SendPart(held_)) co_return e;
        held_.clear();
    }
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::Flush() {
    if (held_.size() >= kMinPartBytes) {
        if (Err e = co_await SendPart(held_)) co_return e;
        held_.clear();
    }
    co_return co_await Begin();
}

asio::awaitable<Err> ObjectWriter::Finish() {
    if (upload_id_.empty()) {
        if (Err e = co_await client_.PutObject(bucket_, name_, held_, static_cast<int64_t>(held_.size()))) co_return e;
        stored_ += held_.size();
        held_.clear();
        co_return Err{};
    }
    // The last part may be short; an upload whose bytes all went as parts needs none.
    if (!held_.empty() || parts_.empty()) {
        if (Err e = co_await SendPart(held_)) co_return e;
        held_.clear();
    }
    if (Err e = co_await client_.CompleteMultipartUpload(bucket_, name_, upload_id_, parts_)) co_return e;
    upload_id_.clear();
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::Abort() {
    if (upload_id_.empty()) co_return Err{};
    Err e = co_await client_.AbortMultipartUpload(bucket_, name_, upload_id_);
    if (!e) upload_id_.clear();
    co_return e;
}

}  // namespace platform::s3
