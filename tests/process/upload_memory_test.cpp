// A large upload through the real binary into the real object store: the
// stored object's SHA-256 is the file's, and the process grows by at most
// 32 MiB whatever the file's size. PORTAL_TEST_UPLOAD_MIB sets the size
// (64 by default; bench/upload.sh runs it with 1024).
#include "tests/support/support.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

using namespace testing_support;

namespace {

class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string Hex() {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &n);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < n; ++i) out += {kDigits[md[i] >> 4], kDigits[md[i] & 15]};
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Reads an answer from `fd`: its status, and the SHA-256 of its body (read
// to the connection's end, which `Connection: close` asks for).
std::pair<int, std::string> ReadHashed(int fd, size_t& body_bytes) {
    std::string head;
    char buf[1 << 16];
    Digest d;
    body_bytes = 0;
    bool in_body = false;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::string_view piece(buf, static_cast<size_t>(n));
        if (!in_body) {
            head.append(piece);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            piece = std::string_view(head).substr(end + 4);
        }
        d.Add(piece);
        body_bytes += piece.size();
    }
    return {std::atoi(head.c_str() + 9), d.Hex()};
}

}  // namespace

TEST(UploadMemory, AnUploadStreamsToTheStoreInBoundedMemory) {
    if (Env("PORTAL_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "no test object store";
    const size_t mib = Env("PORTAL_TEST_UPLOAD_MIB").empty() ? 64 : std::stoul(Env("PORTAL_TEST_UPLOAD_MIB"));
    const size_t size = mib << 20;
    const std::string bucket = FreshBucket();
    ServerOptions o;
    o.rest = "[objectstorage]\nmax-upload-size = " + std::to_string(size + (1 << 20)) + "\n" + TestStoreToml(bucket);
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    // A first small upload makes the bucket and warms what every upload uses.
    HttpClient warm(srv.Port());
    ASSERT_EQ(warm.Form("/article-files/uploader", {{"files", "warm.txt", "w"}}).status, 200);
    const size_t before = srv.PeakRss();

    // The file, made and hashed a piece at a time: the test holds no copy either.
    const std::string open = "--" + std::string(kFormBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"large.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string close = "\r\n--" + std::string(kFormBoundary) + "--\r\n";
    const int fd = ConnectTo(srv.Port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /article-files/uploader HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
                             FormType() + "\r\nContent-Length: " + std::to_string(open.size() + size + close.size()) +
                             "\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, head + open));
    Digest sent;
    const auto t0 = std::chrono::steady_clock::now();
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; at < size; at += kPiece) {
        const std::string piece = PseudoRandomBytes(kPiece, at / kPiece + 11);
        sent.Add(piece);
        ASSERT_TRUE(SendAll(fd, piece));
    }
    ASSERT_TRUE(SendAll(fd, close));
    size_t answered = 0;
    const auto [status, ignored] = ReadHashed(fd, answered);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    EXPECT_EQ(status, 200) << srv.Proc().Stderr().substr(0, 2000);
    const size_t after = srv.PeakRss();
    const std::string want = sent.Hex();

    // The object as the store keeps it.
    const int view = ConnectTo(srv.Port());
    ASSERT_GE(view, 0);
    ASSERT_TRUE(SendAll(view, "GET /article-files/viewer/large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    size_t got = 0;
    const auto [view_status, stored] = ReadHashed(view, got);
    ::close(view);
    EXPECT_EQ(view_status, 200);
    EXPECT_EQ(got, size);
    EXPECT_EQ(stored, want);
    EXPECT_EQ(PendingUploads(bucket), std::vector<std::string>{});
    if (!kAddressSanitizer) EXPECT_LE(after, before + (32u << 20)) << before / 1024 << " -> " << after / 1024 << " KiB";
    std::printf("[ figures ] upload of %zu MiB: %.2f s (%.0f MiB/s); peak resident %zu -> %zu KiB (+%zu KiB)\n", mib,
                seconds, static_cast<double>(mib) / seconds, before / 1024, after / 1024, (after - before) / 1024);
}
