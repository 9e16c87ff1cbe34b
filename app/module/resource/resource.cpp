#include "app/module/resource/resource.hpp"

#include "platform/http/conditional.hpp"
#include "platform/s3/sigv4.hpp"

#include <charconv>
#include <chrono>

namespace app::module::resource {

std::pair<uint32_t, Err> ParseId(std::string_view text) {
    uint32_t v = 0;
    const char* b = text.data();
    const char* e = text.data() + text.size();
    const auto r = std::from_chars(b, e, v, 10);
    if (!text.empty() && r.ec == std::errc::result_out_of_range && r.ptr == e)
        return {0, platform::MakeError("strconv.ParseUint: parsing \"" + std::string(text) + "\": value out of range")};
    if (text.empty() || r.ec != std::errc() || r.ptr != e)
        return {0, platform::MakeError("strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax")};
    return {v, {}};
}

Err RecordNotFound(std::string_view sql) {
    platform::pg::LogStatement(sql, std::chrono::nanoseconds(0), 0, "record not found");
    return platform::MakeError("record not found");
}

Err MissingWhere() { return platform::MakeError("WHERE conditions required"); }

namespace {

// W/"<32 hex digits of SHA-256>" of the parts, each ended by a newline (a
// path and query cannot hold one: the parts cannot run into each other).
std::string WeakTag(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view p : parts) {
        text.append(p);
        text.push_back('\n');
    }
    return "W/\"" + platform::s3::Sha256Hex(text).substr(0, 32) + "\"";
}

}  // namespace

std::string Validator::Tag(int64_t changes) const {
    return WeakTag({"changes", platform::http::BuildId(), c_.Path(), c_.QueryString(), std::to_string(changes)});
}

void Validator::SetHeaders() {
    c_.Set("ETag", tag_);
    if (!cfg_.Caching.ApiCacheControl.empty()) c_.Set("Cache-Control", cfg_.Caching.ApiCacheControl);
    // Whether the answer goes out compressed depends on the request's codings.
    if (cfg_.Middleware.Compress.Enable) c_.Set("Vary", "Accept-Encoding");
}

bool Validator::NotModified(bool answered) {
    const std::string_view inm = c_.Get("If-None-Match");
    if (inm.empty() || !platform::http::NoneMatch(inm, tag_)) return false;
    // "*" holds when the record exists, which only its answer tells.
    if (!answered && platform::http::AnyTag(inm)) return false;
    c_.Status(304);
    c_.SendString({});
    SetHeaders();
    return true;
}

Err Validator::Done(Err err) {
    if (err || !cfg_.Caching.Enable || c_.StatusCode() != 200) return err;
    if (c_.Streaming()) {
        // Its bytes are not known before they go: tagged from the change count only.
        if (!tag_.empty()) SetHeaders();
        return err;
    }
    if (tag_.empty()) tag_ = WeakTag({"body", platform::http::BuildId(), c_.ResponseView()});
    if (!NotModified(true)) SetHeaders();
    return err;
}

}  // namespace app::module::resource
