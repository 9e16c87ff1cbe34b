/*
 * Turns TOML text and environment variables into a checked Config. DecodeConfig fixes the order:
 * parse, decode into the described fields, let the environment override them, validate, and last
 * refuse unknown keys when the configuration is strict; the first error skips the steps after it.
 * Decoding and overriding both get a field's key from KeyOf, so the names in the file and in the
 * environment stay in step. NewConfig wraps this for the process: it picks the file and, except in
 * a prefork child, reports a failure at the logger's panic level.
 */
#include "config/config/config.hpp"

#include "config/logger/logger.hpp"
#include "platform/core/text.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/pg/search.hpp"
#include "platform/redis/redis.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

namespace config {

namespace {

using platform::Err;
using platform::MakeError;

// Fields known in the file by a key of their own; every other field, the
// groups included, is known by its field name.
std::string_view FileKey(std::string_view field) {
    // The lookup ignores the group, so an entry added here renames that field in every group that
    // has one. A key meant for one group alone belongs in KeyOf.
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"Name", "name"},
        {"Port", "port"},
        {"PrintRoutes", "print-routes"},
        {"Prefork", "prefork"},
        {"Production", "production"},
        {"IdleTimeout", "idle-timeout"},
        {"ReadTimeout", "read-timeout"},
        {"WriteTimeout", "write-timeout"},
        {"WriteMinRate", "write-min-rate"},
        {"WriteRateWindow", "write-rate-window"},
        {"ReadBufferSize", "read-buffer-size"},
        {"TrustedProxies", "trusted-proxies"},
        {"BulkLimit", "bulk-limit"},
        {"StrictConfig", "strict-config"},
        {"Workers", "workers"},
        {"DSN", "dsn"},
        {"Migrate", "migrate"},
        {"Seed", "seed"},
        {"StatementTimeout", "statement-timeout"},
        {"MaxConnections", "max-connections"},
        {"StatementCache", "statement-cache"},
        {"ReconnectWait", "reconnect-wait"},
        {"ReconnectBackoffMs", "reconnect-backoff-ms"},
        {"ReconnectBackoffMaxMs", "reconnect-backoff-max-ms"},
        {"StreamConnections", "stream-connections"},
        {"Counts", "counts"},
        {"Standbys", "standbys"},
        {"StandbyMaxConnections", "standby-max-connections"},
        {"StandbyMaxLagMs", "standby-max-lag-ms"},
        {"StandbyPollMs", "standby-poll-ms"},
        {"ReadAfterCookie", "read-after-cookie"},
        {"PrimaryReads", "primary-reads"},
        {"TimeFormat", "time-format"},
        {"Prettier", "prettier"},
        {"Access", "access"},
        {"Expiration", "expiration_seconds"},
        {"Storage", "storage"},
        {"StorageTimeoutMs", "storage-timeout-ms"},
        {"StorageRetryMs", "storage-retry-ms"},
        {"Endpoint", "endpoint"},
        {"AccessKeyID", "access-key-id"},
        {"SecretAccessKey", "secret-access-key"},
        {"UseSSL", "use-ssl"},
        {"BucketName", "bucket-name"},
        {"Location", "location"},
        {"Issuer", "issuer"},
        {"Audience", "audience"},
        {"Protect", "protect"},
        {"LeewaySeconds", "leeway-seconds"},
        {"FetchTimeoutMs", "fetch-timeout-ms"},
        {"MaxDocumentBytes", "max-document-bytes"},
        {"RefreshMinSeconds", "refresh-min-seconds"},
        {"RefreshMaxSeconds", "refresh-max-seconds"},
        {"UnknownKidSeconds", "unknown-kid-seconds"},
        {"RetrySeconds", "retry-seconds"},
        {"CacheEntries", "cache-entries"},
        {"AllowHttp", "allow-http"},
        {"OpenAPI3", "openapi3"},
        {"ApiCacheControl", "api-cache-control"},
        {"ViewerCacheControl", "viewer-cache-control"},
        {"EmbedLimit", "embed-limit"},
        {"Language", "language"},
        {"MaxUploadSize", "max-upload-size"},
        {"Resumable", "resumable"},
        {"MaxPending", "max-pending"},
        {"MaxPendingBytes", "max-pending-bytes"},
        {"ExpirySeconds", "expiry-seconds"},
        {"Widths", "widths"},
        {"Qualities", "qualities"},
        {"MaxInputPixels", "max-input-pixels"},
        {"MaxInputBytes", "max-input-bytes"},
        {"MaxOutputBytes", "max-output-bytes"},
        {"Concurrency", "concurrency"},
        {"Queue", "queue"},
    };
    for (const auto& [f, k] : kKeys)
        if (f == field) return k;
    // The result views either the static table or the caller's own text, so it lives only as long
    // as `field` does.
    return field;
}

// Logger.Level has the key "level"; Compress.Level is known by its field name.
template <class Group>
std::string_view KeyOf(std::string_view field) {
    if constexpr (std::is_same_v<Group, LoggerConfig>) {
        if (field == "Level") return "level";
    }
    return FileKey(field);
}

using platform::EqualFold;

std::string TypeName(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "none";
    }
}

// The key of a value, and its line when it was read from a file.
std::string Where(const toml::node& n, const std::string& path) {
    const auto line = n.source().begin.line;
    if (line == 0) return "toml: key \"" + path + "\"";
    return "toml: line " + std::to_string(line) + " (key \"" + path + "\")";
}

Err Incompatible(const toml::node& n, const std::string& path, std::string_view want) {
    std::ostringstream os;
    os << Where(n, path) << ": incompatible types: TOML value has type "
       << TypeName(n) << "; destination has type " << want;
    return MakeError(os.str());
}

Err Decode(const toml::node& n, std::string& dst, const std::string& path) {
    auto v = n.value<std::string>();
    if (!n.is_string() || !v) return Incompatible(n, path, "string");
    dst = *v;
    return {};
}

Err Decode(const toml::node& n, bool& dst, const std::string& path) {
    // The type is tested before the value is read, so an integer such as 1 is refused rather than
    // converted, and the optional dereferenced below cannot be empty.
    if (!n.is_boolean()) return Incompatible(n, path, "bool");
    dst = *n.value<bool>();
    return {};
}

// Declared ahead of the array decoder. An integer type brings no namespace for argument-dependent
// lookup, so the overload for the elements must already be visible where that template is written.
template <class I>
    requires std::is_integral_v<I>
Err Decode(const toml::node& n, I& dst, const std::string& path);

// An array of strings or of integers.
template <class T>
Err Decode(const toml::node& n, std::vector<T>& dst, const std::string& path) {
    const toml::array* a = n.as_array();
    if (!a) return Incompatible(n, path, std::is_same_v<T, std::string> ? "array of strings" : "array of integers");
    // The array in the file replaces the field's default instead of adding to it.
    dst.clear();
    for (const toml::node& item : *a) {
        dst.emplace_back();
        // An element is reported under the array's key, without its index; the first bad one ends
        // the decoding and leaves `dst` partly filled.
        if (Err e = Decode(item, dst.back(), path)) return e;
    }
    return {};
}

template <class I>
    requires std::is_integral_v<I>
Err Decode(const toml::node& n, I& dst, const std::string& path) {
    // Only a TOML integer is accepted, so 5.0 is an incompatible type and not a 5.
    if (!n.is_integer()) return Incompatible(n, path, "integer");
    const int64_t v = *n.value<int64_t>();
    // The test is made on the 64-bit value, before the narrowing cast: for an int8_t, 200 is
    // refused here, where the cast alone would turn it into -56.
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return MakeError(Where(n, path) + ": " +
                         std::to_string(v) + " is out of range");
    }
    dst = static_cast<I>(v);
    return {};
}

// A level is a name in any case or an integer from -128 to 127, bare or quoted.
Err Decode(const toml::node& n, LogLevel& dst, const std::string& path) {
    if (n.is_integer()) {
        // Decoding through an int8_t borrows the integer decoder's range check, which is exactly
        // -128 to 127.
        int8_t v = 0;
        if (Err e = Decode(n, v, path)) return e;
        dst.value = v;
        return {};
    }
    if (!n.is_string()) return Incompatible(n, path, "level");
    const std::string text = *n.value<std::string>();
    static constexpr std::pair<std::string_view, int8_t> kNames[] = {
        {"trace", -1}, {"debug", 0}, {"info", 1}, {"warn", 2}, {"error", 3},
        {"fatal", 4},  {"panic", 5}, {"", 6},     {"disabled", 7},
    };
    // Names are tried before numbers, so text reaches strtol only when it matches none of them.
    for (const auto& [name, v] : kNames) {
        if (EqualFold(name, text)) {
            dst.value = v;
            return {};
        }
    }
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so a value left
    // by an earlier call would make a good number look bad.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // strtol skips leading blanks and stops at the first character it cannot use. Comparing `end`
    // with the end of the text refuses "5x", and the search for blanks refuses " 5", which strtol
    // itself would take as 5.
    if (!text.empty() && end == text.c_str() + text.size() && errno == 0 && v >= -128 && v <= 127 &&
        text.find_first_of(" \t") == std::string::npos) {
        dst.value = static_cast<int8_t>(v);
        return {};
    }
    return MakeError(Where(n, path) + ": Unknown Level String: '" + text + "', defaulting to NoLevel");
}

// This Decode and DecodeKey call each other, one level of nested tables per round, so it has to be
// declared before DecodeKey is written.
template <class Group>
    requires boost::describe::has_describe_members<Group>::value
Err Decode(const toml::node& n, Group& group, const std::string& path, std::vector<UnknownKey>& unknown);

// The number of single-character edits (insertions, deletions, changes, and
// swaps of neighbours) between two words.
size_t EditDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
    // first column and the first row are the cost of deleting or inserting everything, which is
    // what an empty word comes down to.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of a deletion, an insertion and a change; the change costs nothing when
            // the characters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped count as one edit, not two changes. For "prot" and "port", at
            // i = 3 and j = 3 the "ro" and "or" cross over, so the cell becomes d[1][1] + 1 = 1,
            // and the equal "t" after it keeps the result at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Without separators: object-storage and objectstorage are one word (both
// in lower case).
std::string Joined(std::string_view key) {
    std::string out;
    for (const char ch : key)
        if (ch != '-' && ch != '_') out.push_back(ch);
    return out;
}

// The warning for a key of `Group`'s table that selects no field, naming the
// nearest key of the table when one is near (a slip of a letter or two, or
// separators written in).
template <class Group>
UnknownKey Unknown(std::string_view key, const toml::node& n, const std::string& table) {
    using Members = boost::describe::describe_members<Group, boost::describe::mod_public>;
    const std::string lower = platform::Lower(key);
    std::string meant;
    // One more than the largest distance accepted, as the test below is strict: a key under five
    // characters may be one edit away, a longer one two. In a table with the key dsn, "dsm" is at
    // distance 1, below 2, and brings up dsn.
    size_t best = key.size() < 5 ? 2 : 3;
    boost::mp11::mp_for_each<Members>([&](auto D) {
        const std::string k = platform::Lower(KeyOf<Group>(D.name));
        // A difference in separators alone counts as 0, however many there are. "standbymaxlagms"
        // is three edits from "standby-max-lag-ms", too far for the limit of 3, and is suggested
        // only through this rule.
        const size_t d = Joined(k) == Joined(lower) ? 0 : EditDistance(k, lower);
        // Among equally near keys the first in the order of the fields wins, since a later one
        // must be strictly nearer.
        if (d < best) best = d, meant = k;
    });
    std::string text = table.empty() ? std::string() : "[" + table + "] ";
    text += std::string(key) + (n.is_table() ? ": unknown table" : ": unknown key");
    if (!meant.empty()) text += "; did you mean " + meant + "?";
    return UnknownKey{std::move(text), static_cast<int64_t>(n.source().begin.line)};
}

// Assigns one key of a table to the field it selects; a key that selects
// none is noted in `unknown` and otherwise ignored, with all it holds.
template <class Group>
Err DecodeKey(std::string_view key, const toml::node& n, Group& group, const std::string& path,
              std::vector<UnknownKey>& unknown) {
    using Members = boost::describe::describe_members<Group, boost::describe::mod_public>;
    // A first pass over the fields finds out whether one has exactly this key; case is ignored
    // only when none has. An exact match therefore wins whatever the order of the fields, while
    // "Port" still selects port.
    bool exact = false;
    boost::mp11::mp_for_each<Members>([&](auto D) { exact = exact || KeyOf<Group>(D.name) == key; });
    Err err;
    bool done = false;
    boost::mp11::mp_for_each<Members>([&](auto D) {
        // mp_for_each cannot be left early, so the remaining fields are passed over here; at most
        // one field takes the key.
        if (done) return;
        const std::string_view k = KeyOf<Group>(D.name);
        if (exact ? k != key : !EqualFold(k, key)) return;
        done = true;
        // Built from the key as the file spells it, so that messages show what the user wrote.
        const std::string at = path.empty() ? std::string(key) : path + "." + std::string(key);
        auto& field = group.*D.pointer;
        // A described type is a group and is decoded as a table, with `unknown` handed down;
        // anything else is a single value. The choice must be made at compile time because the two
        // calls fit different overloads.
        if constexpr (boost::describe::has_describe_members<std::remove_cvref_t<decltype(field)>>::value) {
            err = Decode(n, field, at, unknown);
        } else {
            err = Decode(n, field, at);
        }
    });
    if (!done) unknown.push_back(Unknown<Group>(key, n, path));
    return err;
}

template <class Group>
    requires boost::describe::has_describe_members<Group>::value
Err Decode(const toml::node& n, Group& group, const std::string& path, std::vector<UnknownKey>& unknown) {
    const toml::table* t = n.as_table();
    if (!t) return Incompatible(n, path, "table");
    // Only keys present in the table are visited, so a field the file does not mention keeps its
    // default. The first error ends the walk, and fields assigned before it stay assigned.
    for (const auto& [key, value] : *t) {
        if (Err e = DecodeKey(key.str(), value, group, path, unknown)) return e;
    }
    return {};
}

}  // namespace

// An unset variable, or one with a value other than exactly "1", means the process is not a child.
// Service::Start hands the same variable name to the prefork parent's Start.
bool IsPreforkChild() {
    const char* v = std::getenv(kPreforkChildEnv);
    return v && std::string_view(v) == "1";
}

namespace {

Err ParseToml(std::string_view text, toml::table& root) {
    try {
        // The parser reports errors by throwing; they become an Err here, like the other errors of
        // the configuration. `root` is assigned only after a successful parse, so a failure leaves
        // it as it was.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream os;
        os << "toml: line " << e.source().begin.line << ": " << e.description();
        return MakeError(os.str());
    }
    return {};
}

// A key whose value must lie within [least, most].
struct Range {
    // Wide enough for the integer settings checked here, so one list can hold fields of different
    // widths.
    int64_t value;
    std::string_view key;
    int64_t least, most;
};

// No duration is longer than a year, so that no deadline computed from one
// (a count of nanoseconds from now included) can overflow.
constexpr int64_t kYearSeconds = int64_t{365} * 24 * 60 * 60;
// A year is 31,536,000,000 ms, or about 3.2e16 ns, while an int64_t holds about 9.2e18; adding the
// present time still leaves ample room.
constexpr int64_t kYearMs = kYearSeconds * 1000;
// As an upper bound this switches the check off, since no int64_t is greater; kNoLeast does the
// same for the lower bound.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoLeast = std::numeric_limits<int64_t>::min();
// Worker threads, or prefork children, one can ask for.
constexpr int64_t kMostWorkers = 1024;

// Both bounds are allowed values. The first value outside its range, in the order of the list, is
// the one reported.
Err CheckRanges(std::initializer_list<Range> ranges) {
    for (const Range& r : ranges) {
        const std::string where = "toml: key \"" + std::string(r.key) + "\": " + std::to_string(r.value);
        if (r.value < r.least) return MakeError(where + " is less than " + std::to_string(r.least));
        if (r.value > r.most) return MakeError(where + " is more than " + std::to_string(r.most));
    }
    return {};
}

Err ValidateAuth(const AuthConfig& auth) {
    if (auth.Protect != "writes" && auth.Protect != "all")
        return MakeError("toml: key \"auth.protect\": \"" + auth.Protect + "\" is neither \"writes\" nor \"all\"");
    if (Err e = CheckRanges({{auth.LeewaySeconds, "auth.leeway-seconds", 0, kYearSeconds},
                             {auth.FetchTimeoutMs, "auth.fetch-timeout-ms", 1, kYearMs},
                             {auth.MaxDocumentBytes, "auth.max-document-bytes", 1, kUnbounded},
                             {auth.RefreshMinSeconds, "auth.refresh-min-seconds", 1, kYearSeconds},
                             {auth.RefreshMaxSeconds, "auth.refresh-max-seconds", 1, kYearSeconds},
                             {auth.UnknownKidSeconds, "auth.unknown-kid-seconds", 1, kYearSeconds},
                             {auth.RetrySeconds, "auth.retry-seconds", 1, kYearSeconds},
                             {auth.CacheEntries, "auth.cache-entries", 1, kUnbounded}}))
        return e;
    // Equal bounds are accepted. Each has passed its own range check by now, so only their order
    // is left to test.
    if (auth.RefreshMaxSeconds < auth.RefreshMinSeconds)
        return MakeError("toml: key \"auth.refresh-max-seconds\": less than auth.refresh-min-seconds");
    // The checks above apply even with authentication off, so a bad number is reported early; the
    // issuer and the audience matter only when it is on and may otherwise be empty.
    if (!auth.Enable) return {};
    // A URL can carry a user name and a password, so the messages quote this form and not the
    // issuer itself.
    const std::string shown = platform::RedactUserInfo(auth.Issuer);
    if (!auth.Issuer.starts_with("https://") && !auth.Issuer.starts_with("http://"))
        return MakeError("toml: key \"auth.issuer\": \"" + shown + "\" is not an http or https URL");
    // Keys read over plain http can be swapped on the way.
    if (!auth.AllowHttp && !auth.Issuer.starts_with("https://"))
        return MakeError("toml: key \"auth.issuer\": \"" + shown +
                         "\" is not an https URL (auth.allow-http = true allows http, for tests and private networks)");
    if (auth.Audience.empty()) return MakeError("toml: key \"auth.audience\": empty");
    return {};
}

// The bounds of uploads and of image variants.
Err ValidateFiles(const Config& cfg) {
    const UploadsConfig& u = cfg.Uploads;
    const ImagesConfig& im = cfg.Images;
    // An object of the store holds at most 10,000 parts of 5 GiB.
    constexpr int64_t kObjectBytes = int64_t{5} << 40;
    // No Enable switch is consulted, so a number out of range is refused even in a section that is
    // turned off.
    if (Err e = CheckRanges({{cfg.ObjectStorage.MaxUploadSize, "objectstorage.max-upload-size", 1, kObjectBytes},
                             {u.MaxPending, "uploads.max-pending", 1, 1'000'000},
                             {u.MaxPendingBytes, "uploads.max-pending-bytes", 1, kUnbounded},
                             {u.ExpirySeconds, "uploads.expiry-seconds", 1, kYearSeconds},
                             {im.MaxInputPixels, "images.max-input-pixels", 1, int64_t{1} << 34},
                             {im.MaxInputBytes, "images.max-input-bytes", 1, int64_t{1} << 32},
                             {im.MaxOutputBytes, "images.max-output-bytes", 1, int64_t{1} << 30},
                             {im.Concurrency, "images.concurrency", 1, 256},
                             {im.Queue, "images.queue", 0, 100'000}}))
        return e;
    // Checks a list as a whole, 1 to 64 entries, and then each entry. An entry is reported under
    // the list's key with its value, so [320, 9000] for the widths gives "images.widths" with 9000
    // as more than 8192.
    const auto each = [](const std::vector<int64_t>& values, std::string_view key, int64_t least, int64_t most) -> Err {
        if (values.empty() || values.size() > 64) return MakeError("toml: key \"" + std::string(key) + "\": 1 to 64 values");
        for (int64_t v : values)
            if (Err e = CheckRanges({{v, key, least, most}})) return e;
        return {};
    };
    // What is pending lives in one process: a PATCH must find the process that created its upload.
    if (u.Resumable && cfg.App.Prefork)
        return MakeError("toml: key \"uploads.resumable\": resumable uploads need app.prefork = false");
    if (Err e = each(im.Widths, "images.widths", 1, 8192)) return e;
    return each(im.Qualities, "images.qualities", 1, 100);
}

// What decoding alone does not check: entries that must parse, bounds.
Err Validate(const Config& cfg) {
    // Parsed here only to find an entry that cannot be read. NewWebserver parses the same list
    // again and drops that second result, relying on this check.
    if (const auto bad = platform::http::Networks::Parse(cfg.App.TrustedProxies).second) {
        return MakeError("toml: key \"app.trusted-proxies\": \"" + *bad + "\" is not an address or a CIDR range");
    }
    const LimiterConfig& limiter = cfg.Middleware.Limiter;
    // An empty storage is accepted without being parsed as a URL.
    if (!limiter.Storage.empty()) {
        if (Err e = platform::redis::ParseUrl(limiter.Storage).second) {
            return MakeError("toml: key \"middleware.limiter.storage\": " + e.Text());
        }
    }
    const PostgresConfig& pg = cfg.DB.Postgres;
    // These bounds also cover values from the environment, because the overrides are applied
    // before validation. Code elsewhere leans on them, such as the cast of ReadBufferSize to
    // size_t in NewWebserver.
    if (Err e = CheckRanges({{cfg.App.ReadTimeout, "app.read-timeout", 0, kYearSeconds},
                             {cfg.App.IdleTimeout, "app.idle-timeout", 0, kYearSeconds},
                             {cfg.App.WriteTimeout, "app.write-timeout", 0, kYearSeconds},
                             {cfg.App.WriteMinRate, "app.write-min-rate", 0, 1LL << 40},
                             {cfg.App.WriteRateWindow, "app.write-rate-window", 1, kYearSeconds},
                             {cfg.App.ReadBufferSize, "app.read-buffer-size", 1024, 1 << 20},
                             {cfg.App.Workers, "app.workers", 0, kMostWorkers},
                             {pg.StatementTimeout, "db.postgres.statement-timeout", 0, kYearSeconds},
                             {pg.ReconnectWait, "db.postgres.reconnect-wait", 0, kYearSeconds},
                             {pg.ReconnectBackoffMs, "db.postgres.reconnect-backoff-ms", 1, kYearMs},
                             {pg.ReconnectBackoffMaxMs, "db.postgres.reconnect-backoff-max-ms", 1, kYearMs},
                             // 0 or less: the default window.
                             {limiter.Expiration, "middleware.limiter.expiration_seconds", kNoLeast, kYearSeconds},
                             {limiter.StorageTimeoutMs, "middleware.limiter.storage-timeout-ms", 1, kYearMs},
                             {limiter.StorageRetryMs, "middleware.limiter.storage-retry-ms", 1, kYearMs},
                             {cfg.Lists.EmbedLimit, "lists.embed-limit", 1, 10000},
                             {cfg.App.BulkLimit, "app.bulk-limit", 1, 100000},
                             {pg.StandbyMaxConnections, "db.postgres.standby-max-connections", 1, 10000},
                             {pg.StandbyMaxLagMs, "db.postgres.standby-max-lag-ms", 0, kYearMs},
                             {pg.StandbyPollMs, "db.postgres.standby-poll-ms", 10, 60000}}))
        return e;
    if (Err e = ValidateFiles(cfg)) return e;
    if (!platform::pg::SearchLanguageName(cfg.Search.Language)) {
        return MakeError("toml: key \"search.language\": \"" + cfg.Search.Language +
                         "\" is not the name of a text search configuration");
    }
    if (cfg.DB.Postgres.Counts != "kept" && cfg.DB.Postgres.Counts != "scan") {
        return MakeError("toml: key \"db.postgres.counts\": \"" + cfg.DB.Postgres.Counts + "\" is neither \"kept\" nor \"scan\"");
    }
    // The path is checked only while metrics are on. The length test refuses a bare "/", which
    // passes the prefix test with one character.
    if (cfg.Metrics.Enable && (!cfg.Metrics.Path.starts_with("/") || cfg.Metrics.Path.size() < 2)) {
        return MakeError("toml: key \"metrics.path\": \"" + cfg.Metrics.Path + "\" is not a path below /");
    }
    return ValidateAuth(cfg.Auth);
}

// One key from the environment: a string as it is, anything else as a TOML
// value, a word that is not one as a string (so `info` is a level).
template <class Field>
Err OverrideKey(Field& field, const std::string& key, const Environment& env) {
    const std::string name = EnvironmentName(key);
    const std::optional<std::string> value = env(name);
    // A variable that is not set leaves the field as the file or the default made it.
    if (!value) return {};
    // A string field takes the text untouched, without TOML quoting or escapes; quotes in the
    // variable would become part of the value, and a variable set to nothing empties the field.
    if constexpr (std::is_same_v<Field, std::string>) {
        field = *value;
        return {};
    } else {
        toml::table holder;
        // The text is read as the right-hand side of an assignment: 8 becomes an integer, [320,
        // 640] an array. Text that does not parse is stored as a string, and the field's own
        // Decode then judges it: a level accepts info, an integer field refuses it as an
        // incompatible type. Either way "v" exists when it is fetched below.
        if (ParseToml("v = " + *value, holder) || !holder.contains("v")) holder.insert_or_assign("v", *value);
        if (Err e = Decode(*holder.get("v"), field, key)) return MakeError("environment " + name + ": " + e.Text());
        return {};
    }
}

template <class Group>
    requires boost::describe::has_describe_members<Group>::value
Err Override(Group& group, const std::string& path, const Environment& env) {
    using Members = boost::describe::describe_members<Group, boost::describe::mod_public>;
    // The walk goes over the fields, not over the environment: every field looks up its own
    // variable. A variable that matches no field is therefore never noticed and gives no entry in
    // cfg.Unknown.
    Err err;
    boost::mp11::mp_for_each<Members>([&](auto D) {
        // After the first error the remaining fields are passed over, which keeps `err` from being
        // overwritten.
        if (err) return;
        std::string key(KeyOf<Group>(D.name));
        // Groups are known by their field names, capitals included; lowering them gives the path
        // the messages use, such as middleware.limiter.storage.
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!path.empty()) key = path + "." + key;
        auto& field = group.*D.pointer;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (boost::describe::has_describe_members<Field>::value) {
            err = Override(field, key, env);
        } else {
            err = OverrideKey(field, key, env);
        }
    });
    return err;
}

std::pair<std::string, Err> ReadText(const std::string& file) {
    std::error_code ec;
    // Opening a directory for reading can succeed and fail only at the first read, so it is ruled
    // out beforehand. The overload with `ec` does not throw for a missing file, which the open
    // below then reports.
    if (std::filesystem::is_directory(file, ec)) return {{}, MakeError("read " + file + ": is a directory")};
    // The stream does not say why it could not open; errno usually does, and clearing it first
    // keeps an older error from being shown as the reason.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const std::string reason = errno ? std::strerror(errno) : "cannot open file";
        return {{}, MakeError("open " + file + ": " + reason)};
    }
    std::ostringstream os;
    os << in.rdbuf();
    // Only a real read error counts. An empty file is valid and gives empty text, hence a Config
    // of defaults before the environment is applied.
    if (in.bad()) return {{}, MakeError("read " + file + ": read failed")};
    return {os.str(), Err{}};
}

}  // namespace

std::pair<Config, platform::Err> DecodeConfig(std::string_view text, const Environment& env) {
    Config cfg;
    toml::table root;
    // The Config is returned along with the error here and at the end, filled as far as decoding
    // got, so callers must look at the error first.
    if (Err e = ParseToml(text, root)) return {cfg, e};
    // Unknown keys are gathered in the Config itself, where Run finds them to log as warnings;
    // they are not errors at this point.
    Err err = Decode(root, cfg, "", cfg.Unknown);
    // Tables are walked in the order of their keys; the warnings follow the file.
    std::stable_sort(cfg.Unknown.begin(), cfg.Unknown.end(), [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
    // The environment comes after the file, so it wins, and before Validate, so its values meet
    // the same checks. An empty `env` skips the step.
    if (!err && env) err = Override(cfg, "", env);
    if (!err) err = Validate(cfg);
    // Read after the overrides, so the environment can turn strictness on or off as well. Coming
    // last, it refuses unknown keys only in a configuration that is otherwise valid.
    if (!err && cfg.App.StrictConfig && !cfg.Unknown.empty()) {
        const UnknownKey& first = cfg.Unknown.front();
        std::string text = "toml: line " + std::to_string(first.line) + ": " + first.text;
        // The first key is spelled out and the others are counted: three unknown keys give the
        // first one and "(and 2 more)".
        if (cfg.Unknown.size() > 1) text += " (and " + std::to_string(cfg.Unknown.size() - 1) + " more)";
        err = MakeError(text + "; app.strict-config refuses keys the service does not know");
    }
    return {cfg, err};
}

std::string EnvironmentName(std::string_view key_path) {
    // Letters go to upper case, digits stay, and any other character becomes an underscore:
    // db.postgres.max-connections is read from PORTAL_DB_POSTGRES_MAX_CONNECTIONS. Dots and dashes
    // look alike afterwards, so two keys that differ only there would share one variable.
    std::string name = "PORTAL_";
    for (const char ch : key_path) {
        // toupper and isalnum are undefined for negative values, which a plain char can hold.
        const auto u = static_cast<unsigned char>(ch);
        name += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
    }
    return name;
}

Environment ProcessEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // Unset and empty are kept apart, because an empty variable does override a string field.
        // The value is copied at once, as a later change of the environment may invalidate the
        // pointer.
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::pair<Config, platform::Err> LoadConfig(const std::string& file, const Environment& env) {
    auto [text, err] = ReadText(file);
    // A file that cannot be read gives a default Config, to which the environment has not been
    // applied.
    if (err) return {Config{}, err};
    return DecodeConfig(text, env);
}

std::string ConfigFile(const std::optional<std::string>& named, const Environment& env) {
    // The command line comes first, then PORTAL_CONFIG, then the file in the project tree. A name
    // that was given but is empty still counts as given and is not replaced by the next choice.
    // `env` is called without a test, so unlike in DecodeConfig it must hold a function.
    if (named) return *named;
    if (auto from_env = env("PORTAL_CONFIG")) return *from_env;
    return (std::filesystem::path(std::string(ProjectRoot())) / "config/toml/config.toml").lexically_normal().string();
}

Config NewConfig(const std::optional<std::string>& named) {
    // One environment serves both to choose the file and to override its values.
    const Environment env = ProcessEnvironment();
    auto [cfg, err] = LoadConfig(ConfigFile(named, env), env);
    if (err && !IsPreforkChild()) logger::Log().Panic().Err(err).Msg("config not found");
    return cfg;
}

platform::Processors Workers(const Config& cfg) {
    // Zero, the least that Validate allows, leaves the number to the machine. The second member
    // says where the count came from, and Service logs it beside the number.
    if (cfg.App.Workers > 0) return {static_cast<size_t>(cfg.App.Workers), "app.workers"};
    return platform::UsableProcessors();
}

std::pair<std::string, std::string> ParseAddress(std::string_view raw) {
    const size_t colon = raw.rfind(':');
    if (colon == std::string_view::npos) return {std::string(raw), std::string()};
    return {std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
}

}  // namespace config
