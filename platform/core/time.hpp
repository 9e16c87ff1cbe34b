// A date-time with nanosecond precision and the zone offset it is shown in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Time {
    // 0001-01-01T00:00:00Z, the value of a time that was never set.
    static constexpr int64_t kZeroUnix = -62135596800;

    int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
    int32_t nsec = 0;          // 0 .. 999'999'999
    int32_t offset = 0;        // seconds east of UTC, used only for display

    bool IsZero() const noexcept { return unix == kZeroUnix && nsec == 0; }
    bool operator==(const Time& o) const noexcept { return unix == o.unix && nsec == o.nsec; }

    // The current instant, shown in the host's time zone.
    static Time Now();
    // An instant shown in the host's time zone.
    static Time Local(int64_t unix, int32_t nsec);
};

// Offset of the host's time zone at the given instant (cached per thread).
int32_t LocalOffset(int64_t unix);

struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};
CivilTime ToCivil(int64_t unix_with_offset);
int64_t FromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// RFC 3339 with the fraction written only as far as it is non-zero and "Z" for
// a zero offset: 2024-03-07T17:20:51.5+07:00.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t, bool with_fraction = true);

// Strict RFC 3339: date, 'T', time of day, optional fraction, 'Z' or +hh:mm.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace platform
