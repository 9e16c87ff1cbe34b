/*
 * Gathers written bytes into parts and sends them to the store as a multipart upload, or with a
 * single PUT if no upload was begun by the finish. Write fills held_ and hands each full part to
 * SendPart, which either uploads it on the writer's own client before returning or starts a
 * detached coroutine on a separate client. Land moves finished uploads from flights_ to parts_ in
 * part order, and Finish completes the upload from that list. Finish, Flush and Abort go through
 * Land, so parts still in flight are waited for.
 */
#include "platform/s3/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace platform::s3 {

// A part being sent: what the sending coroutine and the writer share. The
// coroutine owns it with its client, so a writer that goes first leaves it
// nothing dangling.
struct ObjectWriter::Flight {
    explicit Flight(asio::any_io_executor ex) : landed(std::move(ex)) {}
    std::string bytes;
    int number = 0;
    std::unique_ptr<Client> client;
    std::string etag;
    Err err;
    // Set before landed is cancelled. Land tests it first because a cancel wakes only waits
    // already pending; a wait begun afterwards would never end.
    bool done = false;
    asio::steady_timer landed;  // cancelled when done
};

// Without a client factory in_flight_ becomes 0, which makes SendPart upload each part in turn on
// client_.
ObjectWriter::ObjectWriter(Client& client, std::string bucket, std::string name, size_t part_bytes, size_t in_flight,
                           Clients clients)
    : client_(client),
      bucket_(std::move(bucket)),
      name_(std::move(name)),
      part_bytes_(std::max(part_bytes, kMinPartBytes)),
      in_flight_(clients ? in_flight : 0),
      clients_(std::move(clients)) {}

ObjectWriter::~ObjectWriter() = default;

// Rounds the needed size up to a whole MiB. For 100 GiB, needed is 10,737,419 bytes, which gives
// 11 MiB unless `least` is larger.
size_t ObjectWriter::PartBytes(uint64_t most, size_t least) {
    const uint64_t needed = (most + kMaxParts - 1) / kMaxParts;
    const uint64_t mib = 1u << 20;
    return static_cast<size_t>(std::max<uint64_t>({least, kMinPartBytes, (needed + mib - 1) / mib * mib}));
}

// Numbering goes on from the last of `parts`. UploadedPart carries no length, so Size() then
// counts from `held` onwards.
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

// With parts in flight, success means only that the upload was started; its failure comes out of
// whichever later call lands it.
asio::awaitable<Err> ObjectWriter::SendPart(std::string bytes) {
    if (Err e = co_await Begin()) co_return e;
    // The newest part in flight counts before the stored ones: with 7 stored and 8 and 9 in
    // flight, the next is 10.
    const int number = flights_.empty() ? (parts_.empty() ? 1 : parts_.back().Number + 1) : flights_.back()->number + 1;
    if (in_flight_ == 0) {
        auto [etag, err] = co_await client_.UploadPart(bucket_, name_, upload_id_, number, bytes);
        if (err) co_return err;
        parts_.push_back(UploadedPart{number, std::move(etag)});
        stored_ += bytes.size();
        co_return Err{};
    }
    if (flights_.size() >= in_flight_) {
        if (Err e = co_await Land(false)) co_return e;
    }
    auto flight = std::make_shared<Flight>(co_await asio::this_coro::executor);
    if (!idle_.empty()) {
        flight->client = std::move(idle_.back());
        idle_.pop_back();
    } else {
        auto [client, cerr] = clients_();
        if (cerr) co_return cerr;
        flight->client = std::move(client);
    }
    flight->bytes = std::move(bytes);
    flight->number = number;
    flight->landed.expires_at(asio::steady_timer::time_point::max());
    // Queued only once it has a client and just before its coroutine starts, so Land never waits
    // on a part nobody sends.
    flights_.push_back(flight);
    asio::co_spawn(
        flight->landed.get_executor(),
        [flight, bucket = bucket_, name = name_, id = upload_id_]() -> asio::awaitable<void> {
            auto [etag, err] = co_await flight->client->UploadPart(bucket, name, id, flight->number, flight->bytes);
            flight->etag = std::move(etag);
            flight->err = err;
            flight->done = true;
            flight->landed.cancel();
        },
        asio::detached);
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::Land(bool all) {
    Err first;
    // Takes the oldest first even if a later one finished sooner, which keeps parts_ in ascending
    // order. With `all`, a failure does not stop the waiting.
    while (!flights_.empty()) {
        std::shared_ptr<Flight> f = flights_.front();
        if (!f->done) {
            boost::system::error_code ec;
            co_await f->landed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        flights_.pop_front();
        if (f->err && !first) first = f->err;
        if (!f->err) {
            parts_.push_back(UploadedPart{f->number, std::move(f->etag)});
            stored_ += f->bytes.size();
        }
        idle_.push_back(std::move(f->client));
        if (!all) break;
    }
    co_return first;
}

asio::awaitable<Err> ObjectWriter::Write(std::string_view bytes) {
    // One block for the part, not a chain of ever larger ones.
    if (held_.capacity() < part_bytes_ && held_.size() + bytes.size() > 64 * 1024) held_.reserve(part_bytes_);
    while (!bytes.empty()) {
        // The inner min keeps the subtraction from wrapping when Resume left more than a part in
        // held_; take is then 0 and held_ goes out as one larger part.
        const size_t take = std::min(bytes.size(), part_bytes_ - std::min(part_bytes_, held_.size()));
        held_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (held_.size() < part_bytes_) break;
        std::string part;
        part.swap(held_);
        if (Err e = co_await SendPart(std::move(part))) co_return e;
    }
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::Flush() {
    // Fewer bytes than the minimum stay in held_, where Held() gives them to the caller.
    if (held_.size() >= kMinPartBytes) {
        std::string part;
        part.swap(held_);
        if (Err e = co_await SendPart(std::move(part))) co_return e;
    }
    if (Err e = co_await Land(true)) co_return e;
    co_return co_await Begin();
}

asio::awaitable<Err> ObjectWriter::Finish() {
    // No upload id means no part was ever sent, so held_ is the whole object, possibly empty.
    if (upload_id_.empty()) {
        if (Err e = co_await client_.PutObject(bucket_, name_, held_, static_cast<int64_t>(held_.size()))) co_return e;
        stored_ += held_.size();
        held_.clear();
        co_return Err{};
    }
    // The last part may be short; an upload whose bytes all went as parts needs none.
    if (!held_.empty() || (parts_.empty() && flights_.empty())) {
        std::string part;
        part.swap(held_);
        if (Err e = co_await SendPart(std::move(part))) co_return e;
    }
    if (Err e = co_await Land(true)) co_return e;
    if (Err e = co_await client_.CompleteMultipartUpload(bucket_, name_, upload_id_, parts_)) co_return e;
    upload_id_.clear();
    co_return Err{};
}

asio::awaitable<Err> ObjectWriter::Abort() {
    // The parts in flight land first: a part that arrived after the abort would start the upload again.
    co_await Land(true);
    if (upload_id_.empty()) co_return Err{};
    Err e = co_await client_.AbortMultipartUpload(bucket_, name_, upload_id_);
    // The id is kept on failure, so Abort can be called again.
    if (!e) upload_id_.clear();
    co_return e;
}

}  // namespace platform::s3
