// The uploader: a form read whole (up to the server's body limit), or, with
// `[objectstorage] max-upload-size` past it, read while it arrives, each
// file going to the store as it comes.
#include "app/module/article_files/article_files.module.hpp"

#include "platform/core/time.hpp"
#include "platform/http/form_stream.hpp"
#include "platform/s3/writer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <optional>

namespace app::module::article_files {

namespace {

// "content-type" -> "Content-Type"
std::string CanonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

// The upload loop's description of one file part.
boost::json::value PartDescription(const std::vector<std::pair<std::string, std::string>>& part_headers,
                                   std::string_view filename, uint64_t size) {
    std::map<std::string, boost::json::array> headers;
    for (const auto& [name, value] : part_headers) headers[CanonicalHeaderName(name)].emplace_back(value);
    boost::json::object h;
    for (auto& [name, values] : headers) h[name] = std::move(values);
    boost::json::object d;
    d["Filename"] = filename;
    d["Header"] = std::move(h);
    d["Size"] = static_cast<int64_t>(size);
    return d;
}

// A file of a streamed form goes to the store in parts of this size (more
// for a limit that would need over 10,000 of them), up to two of them sent
// at once while the next arrives; one that ends within the first part is
// stored whole.
constexpr size_t kUploadPartBytes = 6u << 20;
constexpr size_t kPartsInFlight = 2;

}  // namespace

std::string Timestamp() {
    platform::Time t = platform::Time::Now();
    t.nsec = 0;
    return platform::FormatRFC3339(t);
}

void RegisterUploadRules(platform::http::App& app, const config::Config& cfg) {
    const auto most = static_cast<size_t>(cfg.ObjectStorage.MaxUploadSize);
    if (most == app.settings().body_limit) return;
    app.SetBodyRule("POST", std::string(ArticleFilesResource::BasePath) + "/uploader",
                    platform::http::BodyRule{most, most > app.settings().body_limit});
}

asio::awaitable<Err> articleFilesService::Uploader(Ctx& c) {
    if (platform::http::BodySource* body = c.StreamedBody()) co_return co_await StreamedUpload(c, *body);
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    auto [form, ferr] = c.MultipartFormData();
    if (ferr) co_return ferr;
    const std::vector<const platform::http::FormFile*> files = form->Files("files");
    for (const platform::http::FormFile* file : files) {
        if (Err e = CheckViewableName(ObjectName(file->filename))) co_return e;
    }

    auto [client, cerr] = co_await MinioStorage.ConnectMinio(c.OutgoingTraceparent());
    if (cerr) co_return cerr;

    for (const platform::http::FormFile* file : files) {
        const std::string name = ObjectName(file->filename);
        const boost::json::value description = PartDescription(file->headers, name, file->Size());
        Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "Uploader:: loop1").Any("data", description).Send();
        // The part's bytes are already in memory: opening cannot fail.
        if (Err e = co_await client->PutObject(bucket, name, file->content, static_cast<int64_t>(file->Size()))) co_return e;
    }
    Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "User:All").Str("data", "Successfully uploaded").Send();
    co_return Err{};
}

// The same for a form read as it arrives: each file part named "files" is
// stored as soon as its last byte is in (its loop entry, with its size,
// written then), and a file whose name cannot be an object's is found only
// when its part begins, after the files before it are stored. A failure,
// the client's included, aborts the file in progress, so no part of it
// stays in the store.
asio::awaitable<Err> articleFilesService::StreamedUpload(Ctx& c, platform::http::BodySource& body) {
    const std::string& bucket = MinioStorage.Cfg.ObjectStorage.MinioStorage.BucketName;
    const auto boundary = platform::http::MultipartBoundary(c.Get("Content-Type"));
    if (!boundary) co_return platform::MakeError("request Content-Type has bad boundary or is not multipart/form-data");
    auto [client, cerr] = co_await MinioStorage.ConnectMinio(c.OutgoingTraceparent());
    if (cerr) co_return cerr;

    const size_t part_bytes =
        platform::s3::ObjectWriter::PartBytes(static_cast<uint64_t>(MinioStorage.Cfg.ObjectStorage.MaxUploadSize), kUploadPartBytes);
    // The parts in flight each go on a client of their own.
    const auto executor = co_await asio::this_coro::executor;
    const platform::s3::ObjectWriter::Clients clients = [this, executor, trace = c.OutgoingTraceparent()] {
        return MinioStorage.Client(executor, trace);
    };
    platform::http::FormStream form(body, *boundary);
    std::optional<platform::s3::ObjectWriter> file;
    platform::http::PartHead head;
    Err failed;
    while (!failed) {
        auto [item, err] = co_await form.Next();
        if (err) {
            failed = err;
            break;
        }
        if (item.event == platform::http::MultipartScanner::Event::End) break;
        if (item.event == platform::http::MultipartScanner::Event::Part) {
            head = std::move(form.Head());
            if (head.kind != platform::http::PartHead::File || head.field != "files") continue;
            const std::string name = ObjectName(head.filename);
            if (Err e = CheckViewableName(name)) co_return e;
            file.emplace(*client, bucket, name, part_bytes, kPartsInFlight, clients);
            continue;
        }
        if (!file) continue;
        if ((failed = co_await file->Write(item.content))) break;
        if (!item.part_ends) continue;
        const std::string name = ObjectName(head.filename);
        Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "Uploader:: loop1")
            .Any("data", PartDescription(head.headers, name, file->Size())).Send();
        if ((failed = co_await file->Finish())) break;
        file.reset();
    }
    if (failed) {
        if (file) {
            if (Err e = co_await file->Abort())
                Log.With(c.LogFields()).Error().Err(e).Str("data", file->UploadId()).Msg("an unfinished upload could not be aborted");
        }
        co_return failed;
    }
    if (Err e = co_await form.Drain()) co_return e;
    Log.With(c.LogFields()).Info().Str("timestamp", Timestamp()).Str("Service:Resource", "User:All").Str("data", "Successfully uploaded").Send();
    co_return Err{};
}

}  // namespace app::module::article_files
