// The client behind trusted proxies: networks given as addresses or CIDR
// ranges, and the client's address read from X-Forwarded-For when the
// connection comes from one of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class Networks {
public:
    // Reads "10.0.0.0/8", "192.168.1.7", "::1", "fd00::/8"; the first entry
    // that does not read, if any, comes back instead.
    static std::pair<Networks, std::optional<std::string>> Parse(const std::vector<std::string>& entries);

    bool Empty() const { return ranges_.empty(); }
    // Whether an address (IPv4, IPv6, or IPv4 mapped into IPv6) lies in one
    // of the networks; text that is not an address lies in none.
    bool Contains(std::string_view address) const;

private:
    struct Range {
        std::array<uint8_t, 16> bytes{};
        int bits = 0;
        bool v4 = false;
    };
    static std::optional<Range> ParseRange(std::string_view entry);
    std::vector<Range> ranges_;
};

// The client's address: the connection's, unless that is trusted; then the
// right-most address of the X-Forwarded-For values (all of the header's
// fields, in order) that is not itself trusted, or the connection's when
// every one is. A view into `peer` or `forwarded`.
std::string_view ClientAddress(const Networks& trusted, std::string_view peer, const std::vector<std::string_view>& forwarded);

}  // namespace platform::http
