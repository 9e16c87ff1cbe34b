// Resumable uploads ([uploads] resumable = true) against the real object
// store: the protocol's answers, its checks of lengths, offsets, metadata
// and checksums, and the bounds and expiry of what is pending.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace testing_support;

namespace {

// The protocol version header. Create, Patch and Offset copy it or send it as it is, while the
// refusal table spells its headers out row by row so that one row can leave it out.
const std::vector<std::pair<std::string, std::string>> kTus = {{"Tus-Resumable", "1.0.0"}};

// Each test calls Start with the bounds it needs instead of relying on SetUp; until then svc_ and
// c_ are null and the helpers can't be used.
class Resumable : public ::testing::Test {
protected:
    void Start(int64_t max_pending = 100, int64_t expiry = 3600) {
        if (Env("PORTAL_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "no test object store";
        // The tests compare the bucket's whole list of pending uploads with an exact one, so the
        // bucket must hold nothing from another test.
        bucket_ = FreshBucket();
        config::Config cfg = TestConfig();
        UseTestStore(cfg, bucket_);
        // 64 << 20 is 67108864 bytes. The tus-max-size check and the "past the limit" row repeat
        // this number and must change with it.
        cfg.ObjectStorage.MaxUploadSize = 64 << 20;
        cfg.Uploads.Resumable = true;
        cfg.Uploads.MaxPending = max_pending;
        cfg.Uploads.ExpirySeconds = expiry;
        svc_ = std::make_unique<InProcess>(cfg);
        c_ = std::make_unique<HttpClient>(svc_->Port());
    }
    // Creates an upload of `length` bytes named `name`; its path.
    std::string Create(uint64_t length, const std::string& metadata) {
        // `metadata` is the whole header value, key and base64 together, not a plain file name. A
        // refusal is recorded as a failure but doesn't end the test, and the caller then gets
        // whatever Location the answer had.
        auto h = kTus;
        h.emplace_back("Upload-Length", std::to_string(length));
        h.emplace_back("Upload-Metadata", metadata);
        const HttpResponse r = c_->Send("POST", "/article-files/resumable", {}, h);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.Header("location");
    }
    // Sends `offset` as claimed by the caller and leaves the status to be judged there, so it
    // serves for any offset. An empty `checksum` sends no checksum header at all.
    HttpResponse Patch(const std::string& at, uint64_t offset, std::string_view bytes, const std::string& checksum = {}) {
        auto h = kTus;
        h.emplace_back("Content-Type", "application/offset+octet-stream");
        h.emplace_back("Upload-Offset", std::to_string(offset));
        if (!checksum.empty()) h.emplace_back("Upload-Checksum", checksum);
        return c_->Send("PATCH", at, bytes, h);
    }
    // The offset as header text, hence the comparisons with strings such as "0". The status isn't
    // looked at.
    std::string Offset(const std::string& at) { return c_->Send("HEAD", at, {}, kTus).Header("upload-offset"); }

    std::string bucket_;
    std::unique_ptr<InProcess> svc_;
    // Declared after svc_, so it is destroyed first: the client goes before the service it talks
    // to.
    std::unique_ptr<HttpClient> c_;
};

// "name" in base64 for Upload-Metadata: "report é.pdf", "../up/../x.bin".
const std::string kReport = "filename cmVwb3J0IMOpLnBkZg==";

TEST_F(Resumable, AnUploadInSeveralPatchesKeepsEveryByteAcrossThem) {
    Start();
    const HttpResponse options = c_->Send("OPTIONS", "/article-files/resumable");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.Header("tus-version"), "1.0.0");
    EXPECT_EQ(options.Header("tus-extension"), "creation,termination,expiration,checksum");
    EXPECT_EQ(options.Header("tus-max-size"), std::to_string(64 << 20));

    // 13 MiB stays below the 64 MiB limit and is enough for the four pieces below, of 1, 2, 8 and
    // 2 MiB.
    const std::string file = PseudoRandomBytes(13 << 20, 5);
    const std::string at = Create(file.size(), kReport);
    // rfind with position 0 matches only at the start, so this is a prefix check. It is fatal
    // because the requests below go to this path.
    ASSERT_EQ(at.rfind("/article-files/resumable/", 0), 0u) << at;
    EXPECT_EQ(Offset(at), "0");
    // Pieces smaller than a part, then one that crosses parts, then the end:
    // the bytes after the last part are kept between the requests.
    const size_t cuts[] = {0, 1 << 20, 3 << 20, 11 << 20, file.size()};
    // Five cuts give four pieces. For i = 2 the piece starts at 3 MiB, is 8 MiB long, and the
    // answer must name 11 MiB as the new offset. A failed status ends the test, as the next piece
    // would start at an offset never reached.
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        const HttpResponse r = Patch(at, cuts[i], std::string_view(file).substr(cuts[i], cuts[i + 1] - cuts[i]));
        ASSERT_EQ(r.status, 204) << r.body;
        EXPECT_EQ(r.Header("upload-offset"), std::to_string(cuts[i + 1]));
        EXPECT_EQ(r.Header("tus-resumable"), "1.0.0");
    }
    // The path is the percent-encoded form of the name in kReport: the space as %20 and é as its
    // two UTF-8 bytes.
    const HttpResponse view = c_->Get("/article-files/viewer/report%20%C3%A9.pdf");
    EXPECT_EQ(view.status, 200);
    // Comparing digests keeps a failure message short; the bodies are 13 MiB each.
    EXPECT_EQ(Sha256Of(view.body), Sha256Of(file));
    // Finished, the upload is gone, and nothing of it stays pending.
    EXPECT_EQ(c_->Send("HEAD", at, {}, kTus).status, 404);
    EXPECT_EQ(PendingUploads(bucket_), std::vector<std::string>{});
}

TEST_F(Resumable, WhatIsRefused) {
    Start();
    // Ten bytes, so that "hello" (5) fits and "hello world" (11) is one byte too long.
    const std::string at = Create(10, "filename YS50eHQ=");  // a.txt
    const std::string sha1_of_hello = "sha1 qvTGHdzF6KLavt4PO0gs2a6pQ00=";  // SHA-1 of "hello"
    struct Case {
        std::string name, method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        // Rows that leave this out expect the upload untouched at 0.
        std::string offset = "0";  // the upload's afterwards
    } cases[] = {
        {"no version", "POST", "/article-files/resumable", {{"Upload-Length", "5"}, {"Upload-Metadata", "filename YS50eHQ="}}, "", 412},
        {"no length", "POST", "/article-files/resumable", {{"Tus-Resumable", "1.0.0"}, {"Upload-Metadata", "filename YS50eHQ="}}, "", 400},
        {"a signed length", "POST", "/article-files/resumable", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "-5"}, {"Upload-Metadata", "filename YS50eHQ="}}, "", 400},
        {"past the limit", "POST", "/article-files/resumable", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", std::to_string((64 << 20) + 1)}, {"Upload-Metadata", "filename YS50eHQ="}}, "", 413},
        {"no file name", "POST", "/article-files/resumable", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "5"}, {"Upload-Metadata", "type dGV4dA=="}}, "", 400},
        {"bad base64", "POST", "/article-files/resumable", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "5"}, {"Upload-Metadata", "filename a$b="}}, "", 400},
        {"a dot name", "POST", "/article-files/resumable", {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "5"}, {"Upload-Metadata", "filename eC8uLg=="}}, "", 400},  // x/..
        {"another type", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "text/plain"}, {"Upload-Offset", "0"}}, "hello", 415},
        {"a wrong offset", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "3"}}, "hello", 409},
        {"past the length", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}, "hello world", 413},
        {"a checksum that differs", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}, {"Upload-Checksum", sha1_of_hello}}, "jello", 460},
        {"an unknown checksum", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}, {"Upload-Checksum", "crc32 AAAAAA=="}}, "hello", 400},
        {"an unknown upload", "PATCH", "/article-files/resumable/ffff", {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}, "hello", 404},
        {"an empty body", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}}, "", 204},
        {"a checksum that matches", "PATCH", at, {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}, {"Upload-Checksum", sha1_of_hello}}, "hello", 204, "5"},
    };
    // The rows share one upload, so their order matters: the only one that stores bytes comes
    // last. Placed earlier, it would move the offset to 5 and break the rows that count on 0.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A connection for each row, so that no row depends on the state in which a refused
        // request left the one before.
        HttpClient fresh(svc_->Port());
        const HttpResponse r = fresh.Send(k.method, k.target, k.body, k.headers);
        EXPECT_EQ(r.status, k.status) << r.body;
        // Refused bytes are not kept.
        EXPECT_EQ(Offset(at), k.offset);
    }
    // Terminated: gone, in the service and in the store.
    EXPECT_EQ(c_->Send("DELETE", at, {}, kTus).status, 204);
    EXPECT_EQ(c_->Send("HEAD", at, {}, kTus).status, 404);
    // Empty also means that none of the refused creations above left an upload behind in the
    // store.
    EXPECT_EQ(PendingUploads(bucket_), std::vector<std::string>{});
    // The five bytes taken before the termination must not have become a readable a.txt.
    EXPECT_EQ(c_->Get("/article-files/viewer/a.txt").status, 500);
}

TEST_F(Resumable, PendingUploadsAreBoundedAndExpire) {
    // Two seconds: at least one after the creation, however the clock's second falls.
    Start(/*max_pending=*/2, /*expiry=*/2);
    const std::string first = Create(100, "filename b25lLmJpbg==");
    Create(100, "filename dHdvLmJpbg==");
    auto h = kTus;
    h.emplace_back("Upload-Length", "100");
    h.emplace_back("Upload-Metadata", "filename dGhyZWUuYmlu");
    // Sent by hand because Create expects a 201. With two uploads pending and a bound of two, the
    // third is turned away.
    EXPECT_EQ(c_->Send("POST", "/article-files/resumable", {}, h).status, 503);
    // Both uploads are in the store from their creation on, before any byte was sent, and the
    // refused one isn't.
    EXPECT_EQ(PendingUploads(bucket_).size(), 2u);
    // Two seconds of expiry, up to one more for the rounding to whole seconds, and 100 ms to
    // spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // Expired: not found, and aborted in the store at the next creation.
    EXPECT_EQ(c_->Send("HEAD", first, {}, kTus).status, 404);
    // The same creation that got a 503 above now succeeds, as the expired uploads no longer count
    // towards the bound.
    const std::string later = Create(100, "filename dGhyZWUuYmlu");
    EXPECT_FALSE(later.empty());
    // The second upload was never asked for after it expired, yet it must be gone too: the
    // creation clears out every expired one, not just the one that was looked up.
    EXPECT_EQ(PendingUploads(bucket_), std::vector<std::string>{"three.bin"});
}

}  // namespace
