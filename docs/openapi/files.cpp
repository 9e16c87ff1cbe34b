// The paths of the article files beyond their records: the uploader, the
// viewer (with its image variants when they are served) and the resumable
// uploads (when they are served).
#include "docs/openapi/described.hpp"
#include "docs/openapi/parts.hpp"

#include <initializer_list>
#include <utility>

namespace docs::openapi {

namespace {

// Used for the sizes and qualities, which come from the served options, so the document names
// exactly the values those hold. An empty list gives an enum that no value meets.
json::object Listed(const std::vector<int64_t>& values) {
    json::array e;
    for (int64_t v : values) e.push_back(v);
    return json::object{{"type", "integer"}, {"enum", std::move(e)}};
}

json::object Words(std::initializer_list<std::string_view> words) {
    json::array e;
    for (std::string_view v : words) e.push_back(json::string(v));
    return json::object{{"type", "string"}, {"enum", std::move(e)}};
}

// An answer without `content`, for statuses that carry no body.
json::object Plain(std::string_view description) { return json::object{{"description", description}}; }

// A header a resumable upload's request carries.
json::object TusHeader(std::string_view name, std::string_view type, std::string_view description, bool required = true) {
    // Required unless the caller says otherwise; of the headers below only Upload-Checksum is
    // optional.
    return json::object{{"name", name}, {"in", "header"}, {"required", required}, {"description", description},
                        {"schema", json::object{{"type", type}}}};
}

// The variant parameters of the viewer, and the answers they bring.
void VariantParameters(const Options& o, Operation& view) {
    // Adds to an operation already filled, so it must run before Writer::Write takes the
    // operation. Text is appended to the description the viewer has, and parameters go after those
    // it lists already.
    view.description += ". With any of `w`, `h`, `fit`, `format` or `quality`, a variant of the image: made once, "
                        "kept in the store, with an `ETag` of its own";
    // Width and height draw on the same list of allowed sizes. Neither is marked required, since
    // either alone is enough; the description carries that rule.
    view.parameters.push_back(QueryParameter("w", Listed(o.widths), "The variant's width (w or h is needed)"));
    view.parameters.push_back(QueryParameter("h", Listed(o.widths), "The variant's height"));
    view.parameters.push_back(QueryParameter(
        "fit", Words({"inside", "cover", "contain"}),
        "inside (the default) fits the box; cover fills it, cropping around the centre; contain fits it and pads the rest"));
    view.parameters.push_back(QueryParameter(
        "format", Words({"auto", "avif", "jpeg", "png", "webp"}),
        "The variant's format; auto chooses from Accept (AVIF, then WebP, else the image's own); default the image's own"));
    view.parameters.push_back(QueryParameter("quality", Listed(o.qualities), "The encoder's quality (default 75)"));
    // Replaces the 304 that caching may have put here, because this text covers both the copy and
    // the variant. The call must therefore come after the caching block in FilePaths, or the
    // narrower text would win.
    view.more["304"] = Plain("The copy or variant If-None-Match (or If-Modified-Since) names is current (no body)");
    view.more["422"] = MessageAnswer("Not an image the viewer reads, more pixels or bytes than allowed, or a variant too long");
    view.more["503"] = MessageAnswer("Too many variants are being made; try again shortly");
}

// Writes two path items: the collection, where an upload begins, and one upload under `{id}`,
// where it is asked about, continued or abandoned. Errors are written out in place through `more`,
// not as references to the shared responses.
void ResumablePaths(const Writer& w, const std::string& tag, json::object& paths) {
    const Options& o = w.Served();
    const std::string base = "/article-files/resumable";
    const json::object version = TusHeader("Tus-Resumable", "string", "1.0.0");
    const auto answers = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        json::object out;
        for (const auto& [status, text] : list) out[status] = MessageAnswer(text);
        return out;
    };

    // The fields are given by position; the `false` says the operation is no write, so it asks for
    // a token only when everything is protected. It lists no Tus-Resumable header, unlike the four
    // operations that follow.
    Operation options{tag + ".ResumableOptions", tag, "Resumable uploads: what is served",
                      "Tus-Version, Tus-Extension (creation, termination, expiration, checksum), Tus-Max-Size (" +
                          std::to_string(o.max_upload) + ") and Tus-Checksum-Algorithm (sha1, sha256, md5)",
                      false, {}, Plain("What is served"), nullptr, {}};
    // Set by name after the positional fields; Write files the good answer under this status.
    options.ok_status = "204";
    Operation create{tag + ".ResumableCreate", tag, "Begin a resumable upload",
                     "Answers 201 with its Location and Upload-Expires. The object made is named as the uploader "
                     "names files, after the metadata's filename",
                     true, {}, Plain("Created: Location names the upload"), nullptr,
                     json::array{version, TusHeader("Upload-Length", "integer", "The file's length in bytes"),
                                 TusHeader("Upload-Metadata", "string", "`filename` and other keys, each with a base64 value")}};
    create.ok_status = "201";
    create.more = answers({{"400", "Upload-Length, Upload-Metadata or its filename cannot be read (the message names it)"},
                           {"412", "Tus-Resumable is not 1.0.0"},
                           {"413", "Upload-Length is more than Tus-Max-Size"},
                           {"500", "A failure of the object store"},
                           {"503", "Too many uploads in progress"}});
    json::object collection;
    collection["options"] = w.Write(std::move(options));
    collection["post"] = w.Write(std::move(create));
    paths[base] = std::move(collection);

    // The id is a string here, not the integer that the resources' rows have.
    const json::object id = IdParameter("The upload, as Location named it", json::object{{"type", "string"}});
    // Reading the offset is no write: a client can ask without a token unless all operations are
    // protected, while sending and abandoning need one whenever bearer tokens are on.
    Operation offset{tag + ".ResumableOffset", tag, "Where a resumable upload is",
                     "Upload-Offset (the bytes the service has kept), Upload-Length and Upload-Expires; tus clients "
                     "ask with HEAD, which answers the same without a body",
                     false, {}, Plain("Its offset, in the headers"), nullptr, json::array{version}};
    offset.more = answers({{"404", "No such upload, or it has expired"}});
    // The body is the raw bytes, not a form. A client sends from the offset the service has kept
    // and takes the next one from the answer: after 100 bytes sent at offset 0, the next request
    // says 100.
    Operation patch{tag + ".ResumablePatch", tag, "Send bytes of a resumable upload",
                    "The bytes from Upload-Offset on; kept as they arrive, so that a connection that drops loses "
                    "none the service received. Answers 204 with the new Upload-Offset",
                    true, {}, Plain("Kept: Upload-Offset is the new offset"),
                    json::object{{"required", true},
                                 {"content", json::object{{"application/offset+octet-stream",
                                                           json::object{{"schema", json::object{{"type", "string"},
                                                                                                {"contentMediaType", "application/octet-stream"}}}}}}}},
                    json::array{version, TusHeader("Upload-Offset", "integer", "Where these bytes begin"),
                                TusHeader("Upload-Checksum", "string", "The algorithm and the base64 digest of these bytes", false)}};
    patch.ok_status = "204";
    // The order here does not matter: Write sorts statuses as text, so 460, listed last, comes out
    // between 423 and 500.
    patch.more = answers({{"400", "Upload-Offset or Upload-Checksum cannot be read (the message names it)"},
                          {"404", "No such upload, or it has expired"},
                          {"409", "Upload-Offset is not the upload's"},
                          {"412", "Tus-Resumable is not 1.0.0"},
                          {"413", "The bytes run past Upload-Length"},
                          {"415", "Content-Type is not application/offset+octet-stream"},
                          {"423", "Another request is sending bytes of the upload"},
                          {"500", "A failure of the object store"},
                          {"460", "The bytes' checksum differs from Upload-Checksum: none was kept"}});
    Operation terminate{tag + ".ResumableTerminate", tag, "Abandon a resumable upload",
                        "Aborts it in the store; answers 204", true, {}, Plain("Abandoned"), nullptr, json::array{version}};
    terminate.ok_status = "204";
    terminate.more = answers({{"404", "No such upload, or it has expired"}, {"500", "A failure of the object store"}});
    json::object item;
    // Set on the path item, the id holds for get, patch and delete without being listed in each of
    // them.
    item["parameters"] = json::array{id};
    item["get"] = w.Write(std::move(offset));
    item["patch"] = w.Write(std::move(patch));
    item["delete"] = w.Write(std::move(terminate));
    paths[base + "/{id}"] = std::move(item);
}

}  // namespace

// Adds the paths of the uploader and the viewer, then, when served, those of resumable uploads.
// The operations go through the same Writer as the resources' own, so tokens are handled alike.
void FilePaths(const Writer& w, json::object& paths) {
    const Options& o = w.Served();
    const described::FileRoutes& f = described::Files();
    // One part named "files" or several (a checker reading a form may see either).
    json::object file{{"type", "string"}, {"contentMediaType", "application/octet-stream"}};
    // `file` is copied into both branches: a single part is checked as one string, several as an
    // array of such strings.
    json::object files{{"anyOf", json::array{file, json::object{{"type", "array"}, {"items", file}}}}};
    json::object form{{"type", "object"}, {"required", json::array{"files"}}};
    form["properties"] = json::object{{"files", std::move(files)}};
    json::object body{{"required", true},
                      {"description", "Files, each stored under the last element of its file name"},
                      {"content", json::object{{"multipart/form-data", json::object{{"schema", std::move(form)}}}}}};
    json::object uploader;
    // The errors are names in the table of shared answers: `BadUpload` becomes a reference to the
    // response of that name, so renaming one means renaming both.
    uploader["post"] = w.Write({f.resource + ".Uploader", f.resource, "Upload " + f.resource,
                                "Stores every part named `files` in the object store", true,
                                {{"400", "BadUpload"}, {"500", "UploadFailed"}}, MessageAnswer("Stored"), std::move(body), {}});
    paths[f.uploader] = std::move(uploader);

    json::object viewer;
    // Makes a new object for each answer, the whole file and the byte range. The empty schema
    // accepts anything, since the content type depends on the file's extension.
    const auto bytes = [] { return json::object{{"*/*", json::object{{"schema", json::object{}}}}}; };
    Operation view{f.resource + ".Viewer", f.resource, "View " + f.resource,
                   "An uploaded file, its content type chosen from its extension", false,
                   {{"400", "BadName"}, {"500", "ViewFailed"}}, Answer("The file", bytes()), nullptr,
                   json::array{IdParameter("The object's name", StringSchema())}};
    if (o.caching) {
        // The viewer sets its own headers instead of using Writer::Conditional, which adds only
        // ETag and If-None-Match; here ranges and dates count too.
        view.ok["headers"] = json::object{{"ETag", Header("The object's tag")},
                                          {"Last-Modified", Header("When the object was stored")},
                                          {"Accept-Ranges", Header("`bytes`")}};
        for (const char* h : {"Range", "If-Range", "If-None-Match", "If-Modified-Since"})
            view.parameters.push_back(HeaderParameter(h, "A byte range, or a condition on the copy a client holds"));
        view.more["206"] = Answer("The one byte range Range asks for (`Content-Range`)", bytes());
        view.more["304"] = json::object{{"description", "The copy If-None-Match or If-Modified-Since names is current (no body)"}};
        view.more["416"] = json::object{{"description", "A Range past the object's end (`Content-Range: bytes */<size>`, no body)"}};
    }
    if (o.images) VariantParameters(o, view);
    viewer["get"] = w.Write(std::move(view));
    paths[f.viewer] = std::move(viewer);
    if (o.resumable) ResumablePaths(w, f.resource, paths);
}

}  // namespace docs::openapi
