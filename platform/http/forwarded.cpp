/*
 * Works out which client address stands behind trusted proxies. Configured entries become byte
 * ranges with a prefix length, and ClientAddress tests the connection's peer and then the
 * forwarded hops against them through Contains. Ranges and tested addresses both pass through
 * AddressBytes, so the two sides compare in the same form.
 */
#include "platform/http/forwarded.hpp"

#include "platform/core/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace platform::http {

namespace {

// The address's bytes, an IPv4 address mapped into IPv6 taken as IPv4.
std::optional<std::pair<std::array<uint8_t, 16>, bool>> AddressBytes(std::string_view text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    std::array<uint8_t, 16> out{};
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
        return std::pair{out, true};
    }
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return std::pair{out, false};
}

}  // namespace

std::optional<Networks::Range> Networks::ParseRange(std::string_view entry) {
    entry = TrimSpace(entry);
    const size_t slash = entry.find('/');
    const auto address = AddressBytes(entry.substr(0, slash));
    if (!address) return std::nullopt;
    Range r{address->first, address->second ? 32 : 128, address->second};
    if (slash != std::string_view::npos) {
        const std::string_view bits = entry.substr(slash + 1);
        int n = -1;
        const auto res = std::from_chars(bits.data(), bits.data() + bits.size(), n);
        if (bits.empty() || res.ec != std::errc() || res.ptr != bits.data() + bits.size() || n < 0 || n > r.bits) {
            return std::nullopt;
        }
        r.bits = n;
    }
    return r;
}

std::pair<Networks, std::optional<std::string>> Networks::Parse(const std::vector<std::string>& entries) {
    Networks n;
    for (const std::string& e : entries) {
        const auto r = ParseRange(e);
        if (!r) return {Networks{}, e};
        n.ranges_.push_back(*r);
    }
    return {std::move(n), std::nullopt};
}

bool Networks::Contains(std::string_view address) const {
    const auto a = AddressBytes(TrimSpace(address));
    if (!a) return false;
    for (const Range& r : ranges_) {
        if (r.v4 != a->second) continue;
        const int whole = r.bits / 8, rest = r.bits % 8;
        if (!std::equal(r.bytes.begin(), r.bytes.begin() + whole, a->first.begin())) continue;
        const uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
        if (rest == 0 || (r.bytes[whole] & mask) == (a->first[whole] & mask)) return true;
    }
    return false;
}

std::string_view ClientAddress(const Networks& trusted, std::string_view peer, const std::vector<std::string_view>& forwarded) {
    if (trusted.Empty() || !trusted.Contains(peer)) return peer;
    // Each proxy appends the peer it saw, so the nearest hop stands last; the walk goes backwards
    // through the fields and through each field's list.
    for (auto field = forwarded.rbegin(); field != forwarded.rend(); ++field) {
        const auto hops = Split(*field, ',');
        for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
            const std::string_view address = TrimSpace(*hop);
            if (!address.empty() && !trusted.Contains(address)) return address;
        }
    }
    return peer;
}

}  // namespace platform::http
