/*
 * Reads ids and request headers, writes rows as JSON in the shape a list query asks for, and makes
 * and checks entity tags. WriteShaped goes through WriteShapedRow to the table's own writer, which
 * writes the plain fields and hands the remaining values to WriteEmbeds; that calls the writer of
 * the related table, so nested embeds recurse. RowTag and ReadWriteAsk are two ends of one format:
 * a tag sent with a row comes back in If-Match and is recomputed there. Validator ends a read: it
 * tags a 200 answer, or turns it into a 304 when the client's tag still matches.
 */
#include "app/module/resource/resource.hpp"

#include "app/module/resource/tables.hpp"

#include "platform/core/text.hpp"
#include "platform/http/conditional.hpp"
#include "platform/http/error.hpp"
#include "platform/s3/sigv4.hpp"

#include <charconv>
#include <limits>
#include <chrono>

namespace app::module::resource {

// Takes decimal digits only, and all of the text must be read: "42" gives 42, while "", "+1", "-1"
// and "12x" are invalid syntax. The id is 0 whenever an error is returned.
std::pair<uint32_t, Err> ParseId(std::string_view text) {
    uint32_t v = 0;
    const char* b = text.data();
    const char* e = text.data() + text.size();
    const auto r = std::from_chars(b, e, v, 10);
    // Out of range is reported only when the digits run to the end: "4294967296" is, but
    // "4294967296x" stops before the x and falls to the syntax error below.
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

// Pairs values[i] with embeds[i], so both must be in the same order; values beyond the embeds are
// ignored. After an error the writer holds an unfinished object, which the caller must drop.
Err WriteEmbeds(platform::json::Writer& w, std::span<const platform::pg::Value> values,
                std::span<const listquery::Embed> embeds) {
    if (values.size() < embeds.size()) return platform::pg::DbError("no value for an embedded relation");
    for (size_t i = 0; i < embeds.size(); ++i) {
        const listquery::Embed& e = embeds[i];
        const listquery::Table& target = *e.relation->target;
        w.PlainKey(e.relation->name);
        if (e.relation->kind == listquery::RelationKind::ToOne) {
            // The key is already written, so a missing related row must still get a value: null.
            if (values[i].IsNull()) {
                w.Null();
                continue;
            }
            auto [fields, err] = platform::pg::Fields(values[i]);
            if (!err) err = target.write(w, fields, e.fields, e.nested);
            if (err) return err;
            continue;
        }
        auto [rows, err] = platform::pg::Elements(values[i]);
        if (err) return err;
        w.BeginArray();
        for (const platform::pg::Value& row : rows) {
            auto [fields, ferr] = platform::pg::Fields(row);
            if (!ferr) ferr = target.write(w, fields, e.fields, e.nested);
            if (ferr) return ferr;
        }
        w.EndArray();
    }
    return Err{};
}

// Adds to what `out` already holds; WriteShaped relies on this to put rows after its bracket and
// commas.
Err WriteShapedRow(const listquery::Table& table, const platform::pg::Rows& rows, int row,
                   const listquery::ListQuery& shape, std::string& out) {
    platform::json::Writer w(out);
    std::vector<platform::pg::Value> values(static_cast<size_t>(rows.Columns()));
    // Columns keep the result's order, since the writer takes the chosen fields first and the
    // embeds after them: with 3 fields and 2 embeds, values 0 to 2 are fields and 3 and 4 are
    // embeds.
    for (int c = 0; c < rows.Columns(); ++c) values[static_cast<size_t>(c)] = rows.At(row, c);
    return table.write(w, values, shape.fields, shape.embeds);
}

Err WriteShaped(const listquery::Table& table, const platform::pg::Rows& rows, int count, const listquery::ListQuery& shape,
                std::string& out, bool one) {
    // `count` may be less than the rows held, and then the rest are not written; it is never read
    // past the result.
    count = std::min(count, rows.Count());
    // With no row, `one` leaves `out` as it was and returns no error.
    if (one) return count > 0 ? WriteShapedRow(table, rows, 0, shape, out) : Err{};
    if (count <= 0) {
        out = "null";
        return Err{};
    }
    out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        if (Err e = WriteShapedRow(table, rows, i, shape, out)) return e;
    }
    out += ']';
    return Err{};
}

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

// The version stands readable before the dot, and the hash after it ties the tag to this build,
// table and id: version 7 gives "7.", then 16 hex digits, all in quotes. ReadWriteAsk parses this
// layout, so the two change together.
std::string RowTag(std::string_view table, uint32_t id, int64_t version) {
    const std::string v = std::to_string(version);
    const std::string mac = platform::s3::Sha256Hex("row\n" + std::string(platform::http::BuildId()) + "\n" + std::string(table) +
                                                    "\n" + std::to_string(id) + "\n" + v + "\n");
    return "\"" + v + "." + mac.substr(0, 16) + "\"";
}

bool WantsRepresentation(const Ctx& c) {
    // Preferences are a list of token[=value] with parameters after ';'.
    for (std::string_view item : platform::Split(c.Get("Prefer"), ',')) {
        item = item.substr(0, item.find(';'));
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = platform::TrimSpace(item.substr(0, eq));
        std::string_view value = platform::TrimSpace(item.substr(eq + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (platform::EqualFold(name, "return") && platform::EqualFold(value, "representation")) return true;
    }
    return false;
}

std::pair<WriteAsk, Err> ReadWriteAsk(const Ctx& c, std::string_view table, uint32_t id) {
    WriteAsk ask;
    ask.representation = WantsRepresentation(c);
    const std::string_view header = c.Get("If-Match");
    if (header.empty()) return {std::move(ask), Err{}};
    // Set before the tags are looked at: when none of them names a version of this row, the ask
    // stays conditional with an empty version list, which differs from having no If-Match.
    ask.conditional = true;
    if (platform::http::AnyTag(header)) {
        ask.any = true;
        return {std::move(ask), Err{}};
    }
    const auto tags = platform::http::StrongTags(header);
    if (!tags) return {WriteAsk{}, platform::http::HttpError(400, "If-Match: not a list of entity tags")};
    // Only the tags this build makes for this row name one of its versions.
    for (std::string_view tag : *tags) {
        int64_t version = 0;
        const size_t dot = tag.find('.');
        // Without a dot, find gives npos, and the min keeps the parse inside the tag.
        const auto r = std::from_chars(tag.data(), tag.data() + std::min(dot, tag.size()), version);
        if (dot == std::string_view::npos || r.ptr != tag.data() + dot) continue;
        // Comparing the whole tag also turns away what the number parse lets through, such as "07"
        // or a number too large for int64_t, since RowTag would not write them so.
        if (RowTag(table, id, version) == "\"" + std::string(tag) + "\"") ask.versions.push_back(version);
    }
    return {std::move(ask), Err{}};
}

namespace {

constexpr std::string_view kReadAfterHeader = "X-Read-After";
constexpr std::string_view kReadAfterCookie = "read_after";
// How long a browser keeps the cookie: a write's readers need it for a little while only.
constexpr int kReadAfterSeconds = 60;

// The value of cookie `name` of a Cookie header ("a=1; b=2").
std::string_view CookieValue(std::string_view header, std::string_view name) {
    for (std::string_view pair : platform::Split(header, ';')) {
        pair = platform::TrimSpace(pair);
        // The '=' must follow the name directly, so "read_after_x=1" is not taken for
        // "read_after"; the size check comes first to keep that index in range.
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') return pair.substr(name.size() + 1);
    }
    return {};
}

}  // namespace

// The header wins over the cookie, which is read only when the caller allows it.
std::optional<platform::pg::Lsn> ReadAfter(const Ctx& c, bool cookie) {
    std::string_view token = c.Get(kReadAfterHeader);
    if (token.empty() && cookie) token = CookieValue(c.Get("Cookie"), kReadAfterCookie);
    if (token.empty()) return std::nullopt;
    // A token that cannot be read becomes the highest position rather than nullopt, so it is not
    // mistaken for a request without a token.
    return platform::pg::ReadTokenPosition(token).value_or(std::numeric_limits<platform::pg::Lsn>::max());
}

void SetReadAfter(Ctx& c, const std::string& token, bool cookie) {
    c.Set(std::string(kReadAfterHeader), token);
    if (cookie) {
        c.Set("Set-Cookie", std::string(kReadAfterCookie) + "=" + token + "; Max-Age=" + std::to_string(kReadAfterSeconds) +
                                "; Path=/; HttpOnly; SameSite=Lax");
    }
}

// The leading "changes" keeps these tags apart from the "body" ones Done makes. Path and query are
// hashed too, so two lists with the same change count get different tags.
std::string Validator::Tag(int64_t changes) const {
    return WeakTag({"changes", platform::http::BuildId(), c_.Path(), c_.QueryString(), std::to_string(changes)});
}

void Validator::SetHeaders() {
    c_.Set("ETag", tag_);
    if (!cfg_.Caching.ApiCacheControl.empty()) c_.Set("Cache-Control", cfg_.Caching.ApiCacheControl);
    // Whether the answer goes out compressed depends on the request's codings.
    if (cfg_.Middleware.Compress.Enable) c_.Set("Vary", "Accept-Encoding");
}

// `answered` tells whether the answer is already made. When this returns true the response is a
// complete 304, headers included.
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

// Passes `err` through unchanged. A 304 set earlier by NotModified is not a 200, so it is left
// alone here.
Err Validator::Done(Err err) {
    if (err || !cfg_.Caching.Enable || c_.StatusCode() != 200) return err;
    if (c_.Streaming()) {
        // Its bytes are not known before they go: tagged from the change count only.
        if (!tag_.empty()) SetHeaders();
        return err;
    }
    // The body is hashed only when no tag was set before.
    if (tag_.empty()) tag_ = WeakTag({"body", platform::http::BuildId(), c_.ResponseView()});
    if (!NotModified(true)) SetHeaders();
    return err;
}

}  // namespace app::module::resource
