/*
 * Converts between seconds since 1970 and civil dates, and writes and reads such times as RFC 3339
 * text. The calendar work runs on whole days, with the seconds of the day split off by floor
 * division so that instants before 1970 come out right. Writing adds the zone offset before
 * splitting an instant into fields and reading subtracts it again, so the stored seconds stay in
 * UTC. Both public parsers share one routine, whose flag admits longer or negative years and the
 * infinities. The only state is a per-thread cache of the last zone offset.
 */
#include "platform/core/time.hpp"

#include <chrono>
#include <ctime>

namespace platform {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, so that a leap day ends
    // its shifted year. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 is 719468, so the result is day 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing, which keeps yoe within 0 to 399. Day 0 has doe
    // 135080, and (135080 - 92 + 3 - 0) / 365 gives 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Rounds down where plain division rounds toward zero: second -1 falls on day -1, at 23:59:59, and
// not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; Parse tests it first.
int DaysIn(int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void Put2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

int64_t FromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

CivilTime ToCivil(int64_t t) {
    const int64_t days = FloorDiv(t, 86400);
    const int64_t secs = t - days * 86400;
    CivilTime c{};
    unsigned m = 0, d = 0;
    CivilFromDays(days, c.year, m, d);
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

int32_t LocalOffset(int64_t unix) {
    // Zone offsets change on quarter-hour boundaries, so a quarter hour is a
    // safe cache key; localtime_r takes a process-wide lock.
    thread_local int64_t cached_bucket = INT64_MIN;
    // Holds for cached_bucket only. INT64_MIN cannot be a bucket, since a quotient by 900 never
    // gets that large, so a thread's first call always looks the zone up.
    thread_local int32_t cached_offset = 0;
    const int64_t bucket = FloorDiv(unix, 900);
    if (bucket != cached_bucket) {
        std::time_t tt = static_cast<std::time_t>(unix);
        std::tm tm{};
        // A failed lookup counts as UTC and is cached like any other result.
        cached_offset = localtime_r(&tt, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
        cached_bucket = bucket;
    }
    return cached_offset;
}

Time Time::Local(int64_t unix, int32_t nsec) {
    const int32_t offset = LocalOffset(unix);
    // The remainder has the sign of the offset, so this cuts toward zero: -17762 becomes -17760.
    return Time{unix, nsec, offset - offset % 60};
}

Time Time::Now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return Local(FloorDiv(ns, 1'000'000'000), static_cast<int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

void AppendRFC3339(std::string& out, const Time& t, bool with_fraction) {
    // Must come before the offset is added: the ends of the int64 range are no dates, and the sum
    // could overflow.
    if (t.IsInfinite()) {
        out += t.unix > 0 ? "infinity" : "-infinity";
        return;
    }
    const CivilTime c = ToCivil(t.unix + t.offset);
    int64_t y = c.year;
    if (y < 0) {
        out.push_back('-');
        y = -y;
    }
    const std::string ys = std::to_string(y);
    out.append(ys.size() < 4 ? 4 - ys.size() : 0, '0');
    out += ys;
    out.push_back('-');
    Put2(out, c.month);
    out.push_back('-');
    Put2(out, c.day);
    out.push_back('T');
    Put2(out, c.hour);
    out.push_back(':');
    Put2(out, c.minute);
    out.push_back(':');
    Put2(out, c.second);
    if (with_fraction && t.nsec != 0) {
        char digits[9];
        int32_t n = t.nsec;
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        // Drops trailing zeros, so 500'000'000 is written as ".5". As nsec is not zero here, at
        // least one digit stays.
        int len = 9;
        while (len > 0 && digits[len - 1] == '0') --len;
        out.push_back('.');
        out.append(digits, static_cast<size_t>(len));
    }
    if (t.offset == 0) {
        out.push_back('Z');
    } else {
        int32_t off = t.offset;
        out.push_back(off < 0 ? '-' : '+');
        if (off < 0) off = -off;
        Put2(out, off / 3600);
        out.push_back(':');
        Put2(out, off / 60 % 60);
    }
}

std::string FormatRFC3339(const Time& t) {
    std::string out;
    out.reserve(36);
    AppendRFC3339(out, t);
    return out;
}

namespace {

// A time's text; `extended`: also the years and infinities of ParseTime.
std::optional<Time> Parse(std::string_view s, bool extended) {
    if (extended && (s == "infinity" || s == "-infinity")) return s[0] == '-' ? Time::NegativeInfinity() : Time::Infinity();
    size_t i = 0;
    // Reads exactly n digits and moves i only on success. With n at most 9, the value fits an int.
    auto digits = [&](size_t n, int& v) {
        if (i + n > s.size()) return false;
        v = 0;
        for (size_t k = 0; k < n; ++k) {
            const char ch = s[i + k];
            if (ch < '0' || ch > '9') return false;
            v = v * 10 + (ch - '0');
        }
        i += n;
        return true;
    };
    auto lit = [&](char ch) {
        if (i >= s.size() || s[i] != ch) return false;
        ++i;
        return true;
    };
    // The year: four digits; extended, an optional '-' and up to nine
    // digits, a longer year without a leading zero (one text per year).
    const bool negative = extended && lit('-');
    size_t year_digits = 4;
    const auto digit_at = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (extended) {
        while (year_digits <= 9 && digit_at(i + year_digits)) ++year_digits;
        // "12024" passes and "02024" does not. Reading s[i] is in bounds, because a year length
        // above 4 means a digit was found further on.
        if (year_digits > 9 || (year_digits > 4 && s[i] == '0')) return std::nullopt;
    }
    int year, month, day, hour, minute, second;
    // "-0000" is refused because year 0 is written without a sign.
    if (!digits(year_digits, year) || (negative && year == 0) || !lit('-') || !digits(2, month) || !lit('-') ||
        !digits(2, day) || !lit('T') || !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') ||
        !digits(2, second))
        return std::nullopt;
    if (negative) year = -year;
    // The month is tested before DaysIn uses it, and the year already has its sign for the leap
    // rule. A second of 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    int32_t nsec = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t n = 0;
        int32_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are read but dropped, without rounding.
            if (n < 9) {
                nsec += (s[i] - '0') * scale;
                scale /= 10;
            }
            ++i;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }
    int32_t offset = 0;
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const bool neg = s[i] == '-';
        ++i;
        int oh, om;
        if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    Time t;
    // The fields are local time, so the offset comes off: 17:20:51+07:00 is stored as 10:20:51
    // UTC.
    t.unix = FromCivil(year, month, day, hour, minute, second) - offset;
    t.nsec = nsec;
    t.offset = offset;
    return t;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) { return Parse(s, false); }

std::optional<Time> ParseTime(std::string_view s) { return Parse(s, true); }

}  // namespace platform
