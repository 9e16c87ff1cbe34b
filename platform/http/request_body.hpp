// Where a request's body is kept while it arrives, and the body type the
// request parser fills. Internal to the server, for the file that reads
// requests (session.cpp). Its pieces stand in an unnamed namespace, as they
// would in that file: the parser made for them is then the file's own, and
// the compiler inlines through it as it does through the file's functions.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http::detail {
namespace {

// The bytes of a request body, held as they arrive and never ahead of them.
// Up to kInHeap bytes live in an ordinary heap block. A larger body gets one
// private mapping sized for the most it may hold (its declared length, else
// the body limit) whose pages become memory only as bytes are written into
// them, and go back to the system when the body goes: a client that declares
// a large body and sends little holds little, and no chain of grown and
// freed blocks stays behind in the allocator.
class BodyBytes {
public:
    BodyBytes() = default;
    BodyBytes(BodyBytes&& o) noexcept { *this = std::move(o); }
    BodyBytes& operator=(BodyBytes&& o) noexcept {
        if (this != &o) {
            Unmap();
            small_ = std::move(o.small_);
            map_ = std::exchange(o.map_, nullptr);
            map_size_ = std::exchange(o.map_size_, 0);
            size_ = std::exchange(o.size_, 0);
            limit_ = o.limit_;
            window_ = o.window_;
        }
        return *this;
    }
    ~BodyBytes() { Unmap(); }

    std::string_view View() const { return map_ ? std::string_view(map_, size_) : std::string_view(small_.data(), small_.size()); }
    size_t size() const { return map_ ? size_ : small_.size(); }
    // The most any body of this request may hold.
    void Limit(size_t limit) { limit_ = limit; }

    // A body read as it arrives holds at most `bytes` at a time, in the
    // heap block: its reader takes them (View) and drops them (Drain)
    // before the next ones come.
    void Window(size_t bytes) {
        window_ = bytes;
        small_.reserve(bytes);
    }
    bool Windowed() const { return window_ > 0; }
    void Drain() { small_.clear(); }

    // How many of the `n` bytes were kept: all, else (the body outgrew what
    // it may hold, or its window is full) fewer. `most`: the declared
    // length, or 0 when there is none.
    size_t Append(const char* p, size_t n, uint64_t most) {
        if (window_) {
            const size_t k = std::min(n, window_ - small_.size());
            small_.insert(small_.end(), p, p + k);
            return k;
        }
        if (!map_ && small_.size() + n <= kInHeap) {
            small_.insert(small_.end(), p, p + n);
            return n;
        }
        if (!map_ && !Map(most ? most : limit_)) return 0;
        if (size_ + n > map_size_) return 0;
        std::memcpy(map_ + size_, p, n);
        size_ += n;
        return n;
    }

    static constexpr size_t kInHeap = 64 * 1024;

private:
    bool Map(uint64_t most) {
        const size_t held = small_.size();
        const uint64_t want = std::max<uint64_t>(most, held + 1);
        if (want > (uint64_t{1} << 40)) return false;
        void* m = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        map_ = static_cast<char*>(m);
        map_size_ = want;
        std::memcpy(map_, small_.data(), held);
        size_ = held;
        std::vector<char>().swap(small_);
        return true;
    }
    void Unmap() {
        if (map_) ::munmap(map_, map_size_);
        map_ = nullptr;
        map_size_ = size_ = 0;
    }

    std::vector<char> small_;
    char* map_ = nullptr;
    size_t map_size_ = 0;
    size_t size_ = 0;
    size_t limit_ = 4 * 1024 * 1024;
    size_t window_ = 0;
};

// The parser's body type: it appends what arrives to BodyBytes, and fails
// the read (no_memory) once a body outgrows what it may hold, or pauses it
// (need_buffer) while a windowed body's window is full.
struct RequestBody {
    using value_type = BodyBytes;
    static std::uint64_t size(const value_type& v) { return v.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            declared_ = length.value_or(0);
            ec = {};
        }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
            size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                const size_t kept = body_.Append(static_cast<const char*>(b.data()), b.size(), declared_);
                n += kept;
                if (kept < b.size()) {
                    if (body_.Windowed()) ec = boost::beast::http::error::need_buffer;
                    else ec = boost::asio::error::no_memory;
                    return n;
                }
            }
            ec = {};
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        std::uint64_t declared_ = 0;
    };
};

using Request = boost::beast::http::request<RequestBody>;
using Parser = boost::beast::http::request_parser<RequestBody>;

}  // namespace
}  // namespace platform::http::detail
