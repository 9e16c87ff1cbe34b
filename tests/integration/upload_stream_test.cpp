// Uploads past the server's body limit ([objectstorage] max-upload-size):
// the form read while it arrives, each large file sent to the real object
// store as a multipart upload, aborted on any failure.
#include "tests/support/support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

constexpr int64_t kLimit = 48 << 20;

class UploadStream : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("PORTAL_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "no test object store";
        bucket_ = FreshBucket();
        config::Config cfg = TestConfig();
        UseTestStore(cfg, bucket_);
        cfg.ObjectStorage.MaxUploadSize = kLimit;
        cfg.App.ReadTimeout = 2;
        svc_ = std::make_unique<InProcess>(cfg);
    }

    // The body chunked, in pieces of `piece` bytes.
    static std::string Chunked(std::string_view body, size_t piece) {
        std::string out;
        for (size_t at = 0; at < body.size(); at += piece) {
            const std::string_view p = body.substr(at, piece);
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", p.size());
            out.append(size).append(p).append("\r\n");
        }
        return out + "0\r\n\r\n";
    }

    std::string Head(const std::string& framing) const {
        return "POST /article-files/uploader HTTP/1.1\r\nHost: x\r\nContent-Type: " + FormType() + "\r\n" + framing + "\r\n";
    }

    std::string bucket_;
    std::unique_ptr<InProcess> svc_;
};

TEST_F(UploadStream, LargeFilesGoInPartsSmallOnesWholeWithLengthOrChunked) {
    const std::string big = PseudoRandomBytes(19 << 20, 7);  // four parts of 6 MiB, the last one short
    const std::string exact = PseudoRandomBytes(6 << 20, 8);  // exactly one part
    const std::string body = FormBody({{"title", "", "a value"},
                                       {"files", "big.bin", big},
                                       {"other", "skipped.bin", "not under files"},
                                       {"files", "C:\\docs\\small.txt", "small"},
                                       {"files", "exact.bin", exact}});
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        HttpClient c(svc_->Port());
        const HttpResponse r =
            chunked ? c.Raw(Head("Transfer-Encoding: chunked\r\n") + Chunked(body, 100000))
                    : c.Send("POST", "/article-files/uploader", body, {{"Content-Type", FormType()}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(MessageOrBody(r), "ArticleFiles successfully upload");
        for (const auto& [name, content] : {std::pair<std::string, std::string>{"big.bin", big}, {"small.txt", "small"},
                                            {"exact.bin", exact}}) {
            const HttpResponse view = c.Get("/article-files/viewer/" + name);
            EXPECT_EQ(view.status, 200) << name;
            EXPECT_EQ(Sha256Of(view.body), Sha256Of(content)) << name;
        }
        EXPECT_EQ(c.Get("/article-files/viewer/skipped.bin").status, 500);
        // The connection goes on after a streamed request.
        EXPECT_EQ(c.Get("/ping").status, 200);
        EXPECT_EQ(PendingUploads(bucket_), std::vector<std::string>{});
    }
}

TEST_F(UploadStream, FailuresStoreNothingAndLeaveNoParts) {
    const std::string big = PseudoRandomBytes(20 << 20, 9);
    const std::string form = FormBody({{"files", "first.txt", "kept"}, {"files", "cut.bin", big}});
    struct Case {
        std::string name;
        std::string bytes;  // sent, then the connection is closed for writing
        int status;         // 0: no answer expected
        std::string message;
    } cases[] = {
        {"declared past the limit", Head("Content-Length: " + std::to_string(kLimit + 1) + "\r\n"), 413,
         "Request Entity Too Large"},
        {"chunked past the limit",
         Head("Transfer-Encoding: chunked\r\n") + Chunked(FormBody({{"files", "cut.bin", PseudoRandomBytes(kLimit, 3)}}), 1 << 20),
         413, "Request Entity Too Large"},
        {"cut short by the client", Head("Content-Length: " + std::to_string(form.size()) + "\r\n") + form.substr(0, 14 << 20),
         0, ""},
        {"malformed with a length",
         Head("Content-Length: 40\r\n") + std::string(40, 'x'), 400, "multipart: NextPart: EOF"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int fd = ConnectTo(svc_->Port());
        ASSERT_GE(fd, 0);
        SendAll(fd, k.bytes);
        ::shutdown(fd, SHUT_WR);
        std::string raw;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
        ::close(fd);
        if (k.status != 0) {
            const HttpResponse r = ParseResponse(raw);
            EXPECT_EQ(r.status, k.status) << raw.substr(0, 300);
            EXPECT_EQ(MessageOrBody(r), k.message);
        }
        HttpClient c(svc_->Port());
        EXPECT_EQ(c.Get("/article-files/viewer/cut.bin").status, 500);
        // Nothing of the file in progress stays in the store (the abort runs
        // once the handler sees the failure).
        EXPECT_TRUE(WaitFor([&] { return PendingUploads(bucket_).empty(); }, std::chrono::seconds(5)))
            << PendingUploads(bucket_).size();
    }
    // The file before the one cut short was stored.
    HttpClient c(svc_->Port());
    EXPECT_EQ(c.Get("/article-files/viewer/first.txt").body, "kept");
}

}  // namespace
