// A date-time with nanosecond precision and the zone offset it is shown in.
#pragma once

#include <cstdint>
#include <limits>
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

    // The values after and before every date (the database's "infinity" and
    // "-infinity"): `unix` at the end of its range, no fraction, no offset.
    static constexpr Time Infinity() { return Time{std::numeric_limits<int64_t>::max(), 0, 0}; }
    static constexpr Time NegativeInfinity() { return Time{std::numeric_limits<int64_t>::min(), 0, 0}; }
    bool IsInfinite() const noexcept {
        return unix == std::numeric_limits<int64_t>::max() || unix == std::numeric_limits<int64_t>::min();
    }

    // The current instant, shown in the host's time zone.
    static Time Now();
    // An instant shown in the host's time zone, its offset to the whole
    // minute (the text of a time has no seconds of offset: before standard
    // time, zones were some seconds off the hour).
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

// The text of a time: RFC 3339 with the fraction written only as far as it
// is non-zero and "Z" for a zero offset: 2024-03-07T17:20:51.5+07:00. A year
// outside 0000-9999 takes more digits or a leading '-', years counted as
// astronomers do (0000 is 1 BC, -0043 is 44 BC): 294276-12-31T23:59:59Z,
// -4713-11-24T00:00:00Z. The infinities are "infinity" and "-infinity".
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t, bool with_fraction = true);

// Strict RFC 3339: date, 'T', time of day, optional fraction, 'Z' or +hh:mm
// (the year in four digits).
std::optional<Time> ParseRFC3339(std::string_view s);

// Every text AppendRFC3339 writes, read back: RFC 3339, years of up to nine
// digits (more than four only without a leading zero) with an optional '-',
// "infinity" and "-infinity".
std::optional<Time> ParseTime(std::string_view s);

}  // namespace platform
