// One object written to the store as its bytes arrive: they are held until
// a part's worth has come, then sent as a part of a multipart upload, so the
// process holds about one part (and the parts in flight) whatever the
// object's size. An object that ends within its first part is sent whole,
// with one PUT.
#pragma once

#include "platform/s3/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::s3 {

class ObjectWriter {
public:
    // Clients of the same store for parts sent while the next one arrives.
    using Clients = std::function<std::pair<std::unique_ptr<Client>, Err>()>;

    // `part_bytes`: at least kMinPartBytes. With `in_flight` > 0 and
    // `clients`, up to that many parts are sent at once, each on a client of
    // its own, while the next part is gathered; the writer must then end
    // with Finish or Abort (which wait for them). Without, each part is sent
    // before Write returns.
    ObjectWriter(Client& client, std::string bucket, std::string name, size_t part_bytes, size_t in_flight = 0,
                 Clients clients = {});
    ~ObjectWriter();

    // Goes on with a multipart upload begun earlier (by another request):
    // its stored parts, and the bytes that followed them, not yet a part.
    void Resume(std::string upload_id, std::vector<UploadedPart> parts, std::string held);

    asio::awaitable<Err> Write(std::string_view bytes);
    // Stores what is held: the object whole, or the last part and the
    // upload completed.
    asio::awaitable<Err> Finish();
    // Sends what is held as a part when it may be one (at least
    // kMinPartBytes), and begins the multipart upload if none is: what a
    // request that ends before the object does leaves for the next one.
    asio::awaitable<Err> Flush();
    // Aborts the multipart upload, if one was begun: no part stays in the
    // store. An error when the store could not be told.
    asio::awaitable<Err> Abort();

    const std::string& UploadId() const { return upload_id_; }
    const std::vector<UploadedPart>& Parts() const { return parts_; }
    const std::string& Held() const { return held_; }
    // Bytes written, stored or held.
    uint64_t Size() const { return stored_ + held_.size(); }

    // The part size for objects of up to `most` bytes: `least`, or more so
    // that such an object needs no more than kMaxParts parts.
    static size_t PartBytes(uint64_t most, size_t least);

private:
    struct Flight;
    asio::awaitable<Err> Begin();
    asio::awaitable<Err> SendPart(std::string bytes);
    // Waits for the oldest part in flight (all of them with `all`); the
    // first failure among them.
    asio::awaitable<Err> Land(bool all);

    Client& client_;
    std::string bucket_, name_;
    size_t part_bytes_;
    size_t in_flight_;
    Clients clients_;
    std::vector<std::unique_ptr<Client>> idle_;  // clients of landed parts, for the next ones
    std::deque<std::shared_ptr<Flight>> flights_;
    std::string upload_id_;
    std::vector<UploadedPart> parts_;
    std::string held_;
    uint64_t stored_ = 0;
};

}  // namespace platform::s3
