// Resumable uploads ([uploads] resumable = true): the tus 1.0 protocol
// (core, creation, termination, expiration, checksum) under
// /article-files/resumable/. An upload is one multipart upload of the store
// from its creation on; each PATCH sends its bytes on as parts, and the
// bytes after the last whole part are kept as an object of their own (under
// ".resumable/", which no uploaded name can reach) for the next PATCH, so a
// connection that drops loses nothing the service has received. The
// finished object is named as the uploader names files. What is pending is
// kept in this process: a bounded number of uploads, of a bounded declared
// size together, each aborted in the store once it expires.
#include "app/module/article_files/article_files.module.hpp"

#include "platform/core/text.hpp"
#include "platform/http/conditional.hpp"
#include "platform/s3/writer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace app::module::article_files {

namespace {

using platform::http::HttpError;

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kBase = "/article-files/resumable";
// The part size asked for, 8 MiB (8,388,608 bytes). Patch passes it to PartBytes together with the
// upload's whole length, so the size actually used depends on the upload and not on how much one
// PATCH carries.
constexpr size_t kPartBytes = 8u << 20;

// The state of one upload between its requests.
struct Pending {
    // Hold hands out a copy of this record and Release writes one back, so a request works on its
    // copy without the lock. At rest, offset equals the bytes in parts plus tail.
    std::string name;       // the object it makes
    std::string upload_id;  // the store's multipart upload
    // Declared at creation and fixed from then on: declared_ was raised by this number and is
    // lowered by it when the record goes.
    uint64_t length = 0;
    uint64_t offset = 0;  // bytes received and kept: the parts and the tail
    std::vector<platform::s3::UploadedPart> parts;
    uint64_t tail = 0;  // bytes after the parts, kept as TailKey(id)
    // Unix seconds, set once at creation and not extended by a PATCH. Zero marks a record Create
    // has only reserved, which lookups then treat as expired.
    int64_t expires = 0;
    bool busy = false;  // a PATCH or DELETE holds it
};

std::string TailKey(std::string_view id) { return ".resumable/" + std::string(id); }

// Sixteen random bytes written as 32 lower-case hex digits, high half first (0xa7 gives "a7"), so
// the id fits a URL segment and an object key without escaping.
std::string NewId() {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) id += {kDigits[b >> 4], kDigits[b & 15]};
    return id;
}

// A length or offset header: decimal digits only, no sign, no overflow.
std::optional<uint64_t> ReadCount(std::string_view text) {
    // Nineteen digits are at most 9,999,999,999,999,999,999, which still fits in 64 bits; an empty
    // header is refused here as well.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: "12a" parses as 12 but stops at the "a", so it is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Strict decoding: nullopt for a wrong length, a foreign character or misplaced padding, and an
// empty string for empty input.
std::optional<std::string> Base64(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    // Checked by hand first because EVP_DecodeBlock trims surrounding white space by itself. "="
    // passes only as the last character or as the last two: "TQ==" is accepted, "T=Q=" is not.
    for (size_t i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        const bool pad = ch == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=');
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || pad)) return std::nullopt;
    }
    std::string out(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TWE="
    // yields n = 3, less one for the padding, leaving "Ma".
    const size_t padding = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// The file name of an Upload-Metadata header ("key base64,key base64"):
// "filename", else "name".
std::pair<std::string, Err> MetadataName(std::string_view metadata) {
    std::map<std::string, std::string> pairs;
    while (!metadata.empty()) {
        // Without a further comma the item runs to the end of the text, and the equally bounded
        // remove_prefix below then empties it, which ends the loop.
        const size_t comma = std::min(metadata.find(','), metadata.size());
        const std::string_view item = platform::Trim(metadata.substr(0, comma));
        metadata.remove_prefix(std::min(comma + 1, metadata.size()));
        const size_t space = item.find(' ');
        const std::string key(item.substr(0, space));
        // A key standing alone is valid and gets an empty value; only a value that is present but
        // not base64 leaves this nullopt. For "filename YS5wZGY=,draft" the pairs are filename =
        // "a.pdf" and draft = "".
        std::optional<std::string> value = std::string();
        if (space != std::string_view::npos) value = Base64(item.substr(space + 1));
        if (key.empty() || !value) return {{}, HttpError(400, "Upload-Metadata: not key and base64 value pairs")};
        // A key given twice keeps its last value.
        pairs[key] = std::move(*value);
    }
    // An empty "filename" counts as absent, so "name" is tried next.
    for (const char* key : {"filename", "name"})
        if (auto it = pairs.find(key); it != pairs.end() && !it->second.empty()) return {it->second, Err{}};
    return {{}, HttpError(400, "Upload-Metadata: no filename")};
}

// The digest an Upload-Checksum ("sha1 base64") names, and its value.
struct Checksum {
    // Null means the request carries no checksum, which is what Patch tests before hashing. It
    // points at OpenSSL's own static description and is not freed.
    const EVP_MD* md = nullptr;
    std::string expected;
};

std::pair<Checksum, Err> ReadChecksum(std::string_view header) {
    Checksum out;
    // The header is optional, so its absence is a success with md left null.
    if (header.empty()) return {out, Err{}};
    const size_t space = header.find(' ');
    const std::string algo(header.substr(0, space));
    if (algo == "sha1") out.md = EVP_sha1();
    else if (algo == "sha256") out.md = EVP_sha256();
    else if (algo == "md5") out.md = EVP_md5();
    else return {out, HttpError(400, "Upload-Checksum: not one of sha1, sha256, md5")};
    auto value = space == std::string_view::npos ? std::nullopt : Base64(header.substr(space + 1));
    // The decoded value must be exactly as long as the digest (20 bytes for sha1, 32 for sha256,
    // 16 for md5), so a malformed header is refused before any of the body is read.
    if (!value || value->size() != static_cast<size_t>(EVP_MD_get_size(out.md)))
        return {out, HttpError(400, "Upload-Checksum: not a base64 digest")};
    out.expected = std::move(*value);
    return {out, Err{}};
}

}  // namespace

// The uploads in progress and the routes that serve them.
class ResumableUploads {
public:
    ResumableUploads(articleFilesService& service) : s_(service) {}

    asio::awaitable<Err> Options(Ctx& c);
    asio::awaitable<Err> Create(Ctx& c);
    asio::awaitable<Err> Offset(Ctx& c);
    asio::awaitable<Err> Patch(Ctx& c);
    asio::awaitable<Err> Terminate(Ctx& c);

private:
    const config::Config& Cfg() const { return s_.MinioStorage.Cfg; }
    const std::string& Bucket() const { return Cfg().ObjectStorage.MinioStorage.BucketName; }
    // Tus-Resumable on every answer; a request of another version is 412.
    Err Version(Ctx& c) const {
        c.Set("Tus-Resumable", kVersion);
        c.Set("Cache-Control", "no-store");
        if (c.Get("Tus-Resumable") != kVersion) {
            c.Set("Tus-Version", kVersion);
            return HttpError(412, "Tus-Resumable: only 1.0.0 is served");
        }
        return Err{};
    }
    // Removes the uploads past their expiry and aborts them in the store;
    // once per process also whatever multipart upload the bucket holds that
    // is older than the expiry (left by a process that ended in the middle).
    asio::awaitable<void> Sweep(platform::s3::Client& client, Ctx& c);
    // The upload `id`, now held by the caller (busy): 404 unknown or
    // expired, 423 held by another request.
    std::pair<Pending, Err> Hold(std::string_view id);
    // Ends what Hold or Create began. With `finished` the record is removed and its length given
    // back, whatever `updated` says; otherwise `updated` replaces the record, or null leaves it as
    // it was, and the upload is free again.
    void Release(std::string_view id, const Pending* updated, bool finished);

    articleFilesService& s_;
    // Guards the three members below. It is released before any co_await, since a coroutine may
    // resume on another thread and store calls can take long.
    std::mutex m_;
    std::map<std::string, Pending, std::less<>> uploads_;
    uint64_t declared_ = 0;  // the pending uploads' lengths together
    bool store_swept_ = false;
};

// Defined here because the type is complete only in this file; the header's unique_ptr sees just a
// forward declaration.
void ResumableDeleter::operator()(ResumableUploads* r) const { delete r; }

asio::awaitable<void> ResumableUploads::Sweep(platform::s3::Client& client, Ctx& c) {
    const int64_t now = std::time(nullptr);
    std::vector<std::pair<std::string, Pending>> expired;
    bool sweep_store = false;
    {
        std::lock_guard lock(m_);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            // A held upload stays even past its expiry, because the request holding it is still
            // using the store's multipart upload; a sweep after its release takes it.
            if (it->second.expires > now || it->second.busy) {
                ++it;
                continue;
            }
            declared_ -= it->second.length;
            // Moved out under the lock and aborted after it is dropped: no request can find the
            // upload any more, and others are not kept waiting on the store.
            expired.emplace_back(it->first, std::move(it->second));
            it = uploads_.erase(it);
        }
        // exchange returns the old value, so just the first caller sees false and sweeps the
        // store, even when two requests arrive together.
        sweep_store = !std::exchange(store_swept_, true);
    }
    for (const auto& [id, p] : expired) {
        Err e = co_await client.AbortMultipartUpload(Bucket(), p.name, p.upload_id);
        if (!e) e = co_await client.DeleteObject(Bucket(), TailKey(id));
        // Logged and not returned: the request that triggered the sweep goes on regardless.
        if (e) s_.Log.With(c.LogFields()).Error().Err(e).Str("data", p.name).Msg("an expired upload could not be aborted");
    }
    if (!sweep_store) co_return;
    auto [stale, lerr] = co_await client.ListMultipartUploads(Bucket());
    for (const auto& u : stale) {
        // An upload the store gives no start time for is left alone. With an expiry of 3600
        // seconds, one begun at 1000 is aborted once the clock is past 4600.
        if (u.Initiated && *u.Initiated + Cfg().Uploads.ExpirySeconds < now) co_await client.AbortMultipartUpload(Bucket(), u.Key, u.UploadId);
    }
}

// On success the caller owns the upload and must call Release; on an error nothing is held and
// Release must not be called.
std::pair<Pending, Err> ResumableUploads::Hold(std::string_view id) {
    std::lock_guard lock(m_);
    auto it = uploads_.find(id);
    // Expiry is judged here too, since an expired record stays in the map until a later Create
    // sweeps it.
    if (it == uploads_.end() || it->second.expires <= std::time(nullptr)) return {{}, HttpError(404, "no such upload")};
    if (it->second.busy) return {{}, HttpError(423, "the upload is in use by another request")};
    it->second.busy = true;
    return {it->second, Err{}};
}

void ResumableUploads::Release(std::string_view id, const Pending* updated, bool finished) {
    std::lock_guard lock(m_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    if (finished) {
        declared_ -= it->second.length;
        uploads_.erase(it);
        return;
    }
    if (updated) it->second = *updated;
    // Cleared after the copy above, not before: the record Patch passes in descends from Hold's
    // copy, which has busy set.
    it->second.busy = false;
}

// Answers without the version check, so a client can learn what is served before it picks a
// version. The algorithm list has to match what ReadChecksum accepts.
asio::awaitable<Err> ResumableUploads::Options(Ctx& c) {
    c.Set("Tus-Resumable", kVersion);
    c.Set("Tus-Version", kVersion);
    c.Set("Tus-Extension", "creation,termination,expiration,checksum");
    c.Set("Tus-Max-Size", std::to_string(Cfg().ObjectStorage.MaxUploadSize));
    c.Set("Tus-Checksum-Algorithm", "sha1,sha256,md5");
    c.Status(204);
    c.SendString({});
    co_return Err{};
}

// Checks every header before connecting, then reserves a place in the map, begins the multipart
// upload without the lock, and finally turns the reservation into a usable record or drops it.
asio::awaitable<Err> ResumableUploads::Create(Ctx& c) {
    if (Err e = Version(c)) co_return e;
    const auto length = ReadCount(c.Get("Upload-Length"));
    if (!length) co_return HttpError(400, "Upload-Length: a number of bytes is needed");
    if (*length > static_cast<uint64_t>(Cfg().ObjectStorage.MaxUploadSize))
        co_return HttpError(413, "Upload-Length: more than the " + std::to_string(Cfg().ObjectStorage.MaxUploadSize) + " bytes allowed");
    auto [filename, merr] = MetadataName(c.Get("Upload-Metadata"));
    if (merr) co_return merr;
    const std::string name = ObjectName(filename);
    if (Err e = CheckViewableName(name)) co_return e;
    if (Err e = platform::s3::CheckObjectName(name)) co_return HttpError(400, e.Text());

    auto [client, cerr] = co_await s_.MinioStorage.ConnectMinio(c.OutgoingTraceparent());
    if (cerr) co_return cerr;
    // Comes before the bounds are checked, so that expired uploads give back their places and
    // bytes first.
    co_await Sweep(*client, c);
    const std::string id = NewId();
    {
        // The check and the reservation share one lock. With a bound of 100 bytes and 70 declared,
        // a new upload of 40 would make 110 and gets the 503.
        std::lock_guard lock(m_);
        if (uploads_.size() >= static_cast<size_t>(Cfg().Uploads.MaxPending) ||
            declared_ + *length > static_cast<uint64_t>(Cfg().Uploads.MaxPendingBytes))
            co_return HttpError(503, "Too many uploads in progress; try again later");
        // Counted now, so that uploads created at once cannot pass the bounds together.
        declared_ += *length;
        // The placeholder is busy, so Sweep passes over it, and has expiry 0, so Hold and Offset
        // answer 404 until the store's upload exists.
        uploads_[id] = Pending{name, "", *length, 0, {}, 0, 0, true};
    }
    Pending p{name, "", *length, 0, {}, 0, std::time(nullptr) + Cfg().Uploads.ExpirySeconds, false};
    Err made;
    // An empty file has no bytes to wait for, so it is stored as a plain object at once and no
    // multipart upload is begun.
    if (*length == 0) {
        made = co_await client->PutObject(Bucket(), name, {}, 0);
    } else {
        auto [upload_id, uerr] = co_await client->CreateMultipartUpload(Bucket(), name);
        made = uerr;
        p.upload_id = std::move(upload_id);
    }
    // On failure, or for the empty file already stored, the reservation is removed and its bytes
    // uncounted; otherwise p takes the placeholder's place with its upload id and real expiry.
    Release(id, made || *length == 0 ? nullptr : &p, made || *length == 0);
    if (made) co_return made;
    s_.Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "Uploader:: resumable")
        .Str("data", name).Int("length", static_cast<int64_t>(*length)).Send();
    c.Set("Location", std::string(kBase) + "/" + id);
    c.Set("Upload-Expires", platform::http::FormatHttpDate(p.expires));
    c.Status(201);
    c.SendString({});
    co_return Err{};
}

// Tells a client where to resume. The lock can be kept to the end because nothing here suspends.
// During a running PATCH this is still the offset from before it, as the record changes only on
// release.
asio::awaitable<Err> ResumableUploads::Offset(Ctx& c) {
    if (Err e = Version(c)) co_return e;
    std::lock_guard lock(m_);
    auto it = uploads_.find(c.Params("id"));
    if (it == uploads_.end() || it->second.expires <= std::time(nullptr)) co_return HttpError(404, "no such upload");
    c.Set("Upload-Offset", std::to_string(it->second.offset));
    c.Set("Upload-Length", std::to_string(it->second.length));
    c.Set("Upload-Expires", platform::http::FormatHttpDate(it->second.expires));
    c.SendString({});
    co_return Err{};
}

asio::awaitable<Err> ResumableUploads::Terminate(Ctx& c) {
    if (Err e = Version(c)) co_return e;
    const std::string id(c.Params("id"));
    auto [p, herr] = Hold(id);
    if (herr) co_return herr;
    auto [client, cerr] = co_await s_.MinioStorage.ConnectMinio(c.OutgoingTraceparent());
    Err e = cerr;
    if (!e) e = co_await client->AbortMultipartUpload(Bucket(), p.name, p.upload_id);
    if (!e && p.tail > 0) e = co_await client->DeleteObject(Bucket(), TailKey(id));
    // The record goes only when the store calls succeeded; after a failure it is merely released,
    // so the client can ask again.
    Release(id, nullptr, !e);
    if (e) co_return e;
    c.Status(204);
    c.SendString({});
    co_return Err{};
}

// Continues the store's multipart upload from the recorded state: hold the record, reload the kept
// tail, write the body behind it, then either finish the object or save the new parts and tail. A
// return before `kept` or `finished` is set leaves the recorded offset where it was.
asio::awaitable<Err> ResumableUploads::Patch(Ctx& c) {
    if (Err e = Version(c)) co_return e;
    const std::string_view type = c.Get("Content-Type");
    // Parameters after a semicolon are dropped and case is ignored before comparing.
    if (platform::Lower(platform::Trim(type.substr(0, type.find(';')))) != "application/offset+octet-stream")
        co_return HttpError(415, "Content-Type: application/offset+octet-stream is needed");
    const auto offset = ReadCount(c.Get("Upload-Offset"));
    if (!offset) co_return HttpError(400, "Upload-Offset: a number of bytes is needed");
    auto [checksum, kerr] = ReadChecksum(c.Get("Upload-Checksum"));
    if (kerr) co_return kerr;
    platform::http::BodySource* body = c.StreamedBody();
    if (!body) co_return platform::MakeError("the body of a PATCH is not streamed");

    const std::string id(c.Params("id"));
    auto [p, herr] = Hold(id);
    if (herr) co_return herr;
    // Whatever happens from here, the upload is released (updated only once its bytes are kept).
    std::optional<Pending> kept;
    bool finished = false;
    // Runs on each co_return below. It is declared after the id, kept and finished it refers to,
    // so it is destroyed while they still exist.
    struct Releaser {
        ResumableUploads& r;
        const std::string& id;
        std::optional<Pending>& kept;
        bool& finished;
        ~Releaser() { r.Release(id, kept ? &*kept : nullptr, finished); }
    } releaser{*this, id, kept, finished};
    // The client must continue exactly where the record stands; the answer carries that offset so
    // it can correct itself.
    if (*offset != p.offset) {
        c.Set("Upload-Offset", std::to_string(p.offset));
        co_return HttpError(409, "Upload-Offset: the upload is at " + std::to_string(p.offset));
    }
    // A body of known size is refused before the store is contacted; one of unknown size is
    // measured piece by piece in the read loop.
    if (const auto declared = body->Declared(); declared && *offset + *declared > p.length)
        co_return HttpError(413, "the body runs past the upload's length");

    auto [client, cerr] = co_await s_.MinioStorage.ConnectMinio(c.OutgoingTraceparent());
    if (cerr) co_return cerr;
    const size_t part_bytes = platform::s3::ObjectWriter::PartBytes(p.length, kPartBytes);
    platform::s3::ObjectWriter writer(*client, Bucket(), p.name, part_bytes);
    std::string tail;
    // The tail precedes the new bytes in the object, so it is read back whole and given to the
    // writer ahead of them. A read may return less than asked for, hence the loop.
    if (p.tail > 0) {
        auto [object, oerr] = co_await OpenObject(*client, Bucket(), TailKey(id));
        if (oerr) co_return oerr;
        tail.resize(object.Size());
        for (size_t at = 0; at < tail.size();) {
            auto [n, rerr] = co_await object.Read(tail.data() + at, tail.size() - at);
            if (rerr) co_return rerr;
            if (n == 0) co_return platform::MakeError("the upload's kept bytes were cut short");
            at += n;
        }
        object.Close();
    }
    writer.Resume(p.upload_id, p.parts, std::move(tail));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (checksum.md) EVP_DigestInit_ex(digest.get(), checksum.md, nullptr);
    uint64_t received = 0;
    // Kept and not returned at once: without a checksum, the bytes that arrived before the
    // connection broke are still saved below, and the error is answered afterwards.
    Err read_err;
    while (true) {
        auto [piece, err] = co_await body->Read();
        if (err) {
            read_err = err;
            break;
        }
        if (piece.empty()) break;
        // With length 100, offset 60 and 30 bytes received, a piece of 20 would reach 110 and is
        // refused whole; the 30 before it still count.
        if (*offset + received + piece.size() > p.length) {
            read_err = HttpError(413, "the body runs past the upload's length");
            break;
        }
        if (checksum.md) EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
        if (Err e = co_await writer.Write(piece)) co_return e;
        received += piece.size();
    }
    // Bytes whose checksum cannot be checked, or does not match, are not kept.
    if (checksum.md) {
        // The digest covers the complete body, so after a broken read it cannot be checked and the
        // client resends from the old offset.
        if (read_err) co_return read_err;
        std::string got(EVP_MD_get_size(checksum.md), '\0');
        EVP_DigestFinal_ex(digest.get(), reinterpret_cast<unsigned char*>(got.data()), nullptr);
        if (got != checksum.expected) co_return HttpError(460, "Upload-Checksum: the body's checksum differs");
    }
    Pending next = p;
    next.offset = *offset + received;
    // With 8 MiB parts and a length of 20 MiB, a first PATCH of 10 MiB leaves one part and a 2 MiB
    // tail; a second of 10 MiB reaches 20 and finishes the object.
    if (next.offset == p.length) {
        if (Err e = co_await writer.Finish()) co_return e;
        // Removed only after Finish succeeded, because until then a repeated PATCH would need the
        // tail again.
        if (p.tail > 0) co_await client->DeleteObject(Bucket(), TailKey(id));
        finished = true;
        s_.Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "User:All")
            .Str("data", "Successfully uploaded").Send();
    } else if (received > 0) {
        // Flushed before Held and Parts are read, so that the record describes what the store has
        // been sent.
        if (Err e = co_await writer.Flush()) co_return e;
        const std::string& held = writer.Held();
        Err e = held.empty() ? co_await client->DeleteObject(Bucket(), TailKey(id))
                             : co_await client->PutObject(Bucket(), TailKey(id), held, static_cast<int64_t>(held.size()));
        if (e) co_return e;
        next.parts = writer.Parts();
        next.tail = held.size();
        // Set only once the tail is stored too, so offset, parts and tail change together; this is
        // what the releaser writes back.
        kept = next;
    }
    // The client gets the error although its bytes may have been kept; asking for the offset shows
    // how far the upload got.
    if (read_err) co_return read_err;
    c.Set("Upload-Offset", std::to_string(next.offset));
    c.Set("Upload-Expires", platform::http::FormatHttpDate(p.expires));
    c.Status(204);
    c.SendString({});
    co_return Err{};
}

void RegisterResumableRoutes(platform::http::App& app, articleFilesService& service) {
    const config::Config& cfg = service.MinioStorage.Cfg;
    if (!cfg.Uploads.Resumable) return;
    // The handlers capture this reference, so the service, which owns the object, must outlive the
    // app's use of these routes.
    ResumableUploads& r = service.Resumable();
    const std::string base(kBase);
    app.Add("OPTIONS", base, [&r](Ctx& c) { return r.Options(c); }, "ArticleFiles.Resumable");
    app.Post(base, [&r](Ctx& c) { return r.Create(c); }, "ArticleFiles.ResumableCreate");
    app.Get(base + "/:id", [&r](Ctx& c) { return r.Offset(c); }, "ArticleFiles.ResumableOffset");
    app.Add("PATCH", base + "/:id", [&r](Ctx& c) { return r.Patch(c); }, "ArticleFiles.ResumablePatch");
    app.Delete(base + "/:id", [&r](Ctx& c) { return r.Terminate(c); }, "ArticleFiles.ResumableTerminate");
    // The `true` asks for a body read as it arrives, which Patch insists on; the limit lets a
    // whole upload come in a single PATCH.
    app.SetBodyRule("PATCH", base + "/:id", platform::http::BodyRule{static_cast<size_t>(cfg.ObjectStorage.MaxUploadSize), true});
}

ResumableUploads& articleFilesService::Resumable() {
    // Made without a lock, so the first call has to come before requests run at once, as it does
    // when the routes are registered. make_unique would not give the custom deleter, hence reset
    // with new.
    if (!resumable_) resumable_.reset(new ResumableUploads(*this));
    return *resumable_;
}

}  // namespace app::module::article_files
