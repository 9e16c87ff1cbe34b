#include "config/config/config.hpp"

#include "config/logger/logger.hpp"
#include "platform/core/text.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/redis/redis.hpp"

#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace config {

namespace {

using platform::Err;
using platform::MakeError;

// Fields known in the file by a key of their own; every other field, the
// groups included, is known by its field name.
std::string_view FileKey(std::string_view field) {
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"Name", "name"},
        {"Port", "port"},
        {"PrintRoutes", "print-routes"},
        {"Prefork", "prefork"},
        {"Production", "production"},
        {"IdleTimeout", "idle-timeout"},
        {"ReadTimeout", "read-timeout"},
        {"TrustedProxies", "trusted-proxies"},
        {"DSN", "dsn"},
        {"Migrate", "migrate"},
        {"Seed", "seed"},
        {"StatementTimeout", "statement-timeout"},
        {"MaxConnections", "max-connections"},
        {"StatementCache", "statement-cache"},
        {"TimeFormat", "time-format"},
        {"Prettier", "prettier"},
        {"Expiration", "expiration_seconds"},
        {"Storage", "storage"},
        {"Endpoint", "endpoint"},
        {"AccessKeyID", "access-key-id"},
        {"SecretAccessKey", "secret-access-key"},
        {"UseSSL", "use-ssl"},
        {"BucketName", "bucket-name"},
        {"Location", "location"},
    };
    for (const auto& [f, k] : kKeys)
        if (f == field) return k;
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

Err Incompatible(const toml::node& n, const std::string& path, std::string_view want) {
    std::ostringstream os;
    os << "toml: line " << n.source().begin.line << " (key \"" << path << "\"): incompatible types: TOML value has type "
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
    if (!n.is_boolean()) return Incompatible(n, path, "bool");
    dst = *n.value<bool>();
    return {};
}

Err Decode(const toml::node& n, std::vector<std::string>& dst, const std::string& path) {
    const toml::array* a = n.as_array();
    if (!a) return Incompatible(n, path, "array of strings");
    dst.clear();
    for (const toml::node& item : *a) {
        dst.emplace_back();
        if (Err e = Decode(item, dst.back(), path)) return e;
    }
    return {};
}

template <class I>
    requires std::is_integral_v<I>
Err Decode(const toml::node& n, I& dst, const std::string& path) {
    if (!n.is_integer()) return Incompatible(n, path, "integer");
    const int64_t v = *n.value<int64_t>();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return MakeError("toml: line " + std::to_string(n.source().begin.line) + " (key \"" + path + "\"): " +
                         std::to_string(v) + " is out of range");
    }
    dst = static_cast<I>(v);
    return {};
}

// A level is a name in any case or an integer from -128 to 127, bare or quoted.
Err Decode(const toml::node& n, LogLevel& dst, const std::string& path) {
    if (n.is_integer()) {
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
    for (const auto& [name, v] : kNames) {
        if (EqualFold(name, text)) {
            dst.value = v;
            return {};
        }
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && end == text.c_str() + text.size() && errno == 0 && v >= -128 && v <= 127 &&
        text.find_first_of(" \t") == std::string::npos) {
        dst.value = static_cast<int8_t>(v);
        return {};
    }
    return MakeError("toml: line " + std::to_string(n.source().begin.line) + " (key \"" + path +
                     "\"): Unknown Level String: '" + text + "', defaulting to NoLevel");
}

template <class Group>
    requires boost::describe::has_describe_members<Group>::value
Err Decode(const toml::node& n, Group& group, const std::string& path);

// Assigns one key of a table to the field it selects; unknown keys are ignored.
template <class Group>
Err DecodeKey(std::string_view key, const toml::node& n, Group& group, const std::string& path) {
    using Members = boost::describe::describe_members<Group, boost::describe::mod_public>;
    bool exact = false;
    boost::mp11::mp_for_each<Members>([&](auto D) { exact = exact || KeyOf<Group>(D.name) == key; });
    Err err;
    bool done = false;
    boost::mp11::mp_for_each<Members>([&](auto D) {
        if (done) return;
        const std::string_view k = KeyOf<Group>(D.name);
        if (exact ? k != key : !EqualFold(k, key)) return;
        done = true;
        err = Decode(n, group.*D.pointer, path.empty() ? std::string(key) : path + "." + std::string(key));
    });
    return err;
}

template <class Group>
    requires boost::describe::has_describe_members<Group>::value
Err Decode(const toml::node& n, Group& group, const std::string& path) {
    const toml::table* t = n.as_table();
    if (!t) return Incompatible(n, path, "table");
    for (const auto& [key, value] : *t) {
        if (Err e = DecodeKey(key.str(), value, group, path)) return e;
    }
    return {};
}

}  // namespace

bool IsPreforkChild() {
    const char* v = std::getenv(kPreforkChildEnv);
    return v && std::string_view(v) == "1";
}

std::pair<Config, platform::Err> DecodeConfig(std::string_view text) {
    Config cfg;
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream os;
        os << "toml: line " << e.source().begin.line << ": " << e.description();
        return {cfg, MakeError(os.str())};
    }
    Err err = Decode(root, cfg, "");
    if (!err) {
        if (const auto bad = platform::http::Networks::Parse(cfg.App.TrustedProxies).second) {
            err = MakeError("toml: key \"app.trusted-proxies\": \"" + *bad + "\" is not an address or a CIDR range");
        }
        const std::string& storage = cfg.Middleware.Limiter.Storage;
        if (!err && !storage.empty()) {
            if (auto [target, e] = platform::redis::ParseUrl(storage); e) err = MakeError("toml: key \"middleware.limiter.storage\": " + e.Text());
        }
    }
    return {cfg, err};
}

std::pair<Config, platform::Err> ParseConfig(std::string_view name) {
    const std::filesystem::path file =
        (std::filesystem::path(std::string(ProjectRoot())) / "./config/toml/" / (std::string(name) + ".toml"))
            .lexically_normal();
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return {Config{}, MakeError("read " + file.string() + ": is a directory")};
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const std::string reason = errno ? std::strerror(errno) : "cannot open file";
        return {Config{}, MakeError("open " + file.string() + ": " + reason)};
    }
    std::ostringstream os;
    os << in.rdbuf();
    if (in.bad()) return {Config{}, MakeError("read " + file.string() + ": read failed")};
    return DecodeConfig(os.str());
}

Config NewConfig() {
    auto [cfg, err] = ParseConfig("config");
    if (err && !IsPreforkChild()) logger::Log().Panic().Err(err).Msg("config not found");
    return cfg;
}

std::pair<std::string, std::string> ParseAddress(std::string_view raw) {
    const size_t colon = raw.rfind(':');
    if (colon == std::string_view::npos) return {std::string(raw), std::string()};
    return {std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
}

}  // namespace config
