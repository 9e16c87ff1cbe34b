// Upload and viewing of article files against the real object store that
// scripts/s3-start runs (PORTAL_TEST_S3_*); skipped when there is none.
#include "app/module/article_files/article_files.module.hpp"
#include "config/logger/logger.hpp"
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

using namespace testing_support;

namespace {


// Runs the article-file routes end to end: a service started inside the test process takes
// multipart uploads, puts them into an object store and serves them back by name. The fixture
// gives a test its own bucket, service and client, and a test that needs other settings builds a
// second service beside it or does without the fixture. Replies are mostly checked through one
// helper that compares HTTP status, message and the code inside the JSON body. Whether something
// was stored is judged by viewing it afterwards, so a refused upload is followed by a view that
// must fail. Tests that need the store are skipped when its endpoint variable is empty.
bool HaveStore() { return !Env("PORTAL_TEST_S3_ENDPOINT").empty(); }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and here
// that has to be the test itself. The do/while makes it a single statement that takes a semicolon.
#define REQUIRE_S3()                                                  \
    do {                                                              \
        if (!HaveStore()) GTEST_SKIP() << "no test object store";     \
    } while (0)

config::Config StoreConfig(const std::string& bucket, const std::string& endpoint = Env("PORTAL_TEST_S3_ENDPOINT")) {
    config::Config cfg = TestConfig();
    UseTestStore(cfg, bucket);
    cfg.ObjectStorage.MinioStorage.Endpoint = endpoint;
    return cfg;
}

HttpResponse Upload(HttpClient& c, const std::vector<FormPart>& parts) { return c.Form("/article-files/uploader", parts); }

// Uses EXPECT throughout, so one wrong reply shows all its mismatches and the test goes on. The
// code in the body must repeat the HTTP status. A status of 0 skips that last check, so the body
// is not parsed as JSON there.
void ExpectEnvelope(const HttpResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(MessageOrBody(r), message);
    if (r.status != 0) {
        EXPECT_EQ(r.Json().at("code").as_int64(), status);
    }
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still runs. Both pointers
        // are null then, and resetting a null unique_ptr does nothing.
        if (!HaveStore()) GTEST_SKIP() << "no test object store";
        bucket_ = FreshBucket();
        svc_ = std::make_unique<InProcess>(StoreConfig(bucket_));
        client_ = std::make_unique<HttpClient>(svc_->Port());
    }
    // The client goes first, so its connection is closed before the service it talks to is
    // destroyed.
    void TearDown() override {
        client_.reset();
        svc_.reset();
    }
    HttpClient& C() { return *client_; }

    std::string bucket_;
    std::unique_ptr<InProcess> svc_;
    std::unique_ptr<HttpClient> client_;
};

using namespace std::string_literals;
// 34 bytes chosen to upset a careless multipart reader: NUL bytes, a byte that is not UTF-8, and a
// line that starts with two dashes like a delimiter. The s suffix keeps the full length; built
// from a plain char pointer, the string would end at the first NUL, after 4 bytes.
const std::string kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\r\n--not-a-boundary\r\n\xFF\xD9"s;

}  // namespace

TEST_F(UploadTest, SeveralFilesAreStoredAndServedWithTheirTypes) {
    config::logger::SetMinimumLevel(config::logger::Level::Info);
    OutputCapture capture;
    auto r = Upload(C(), {{"title", "", "ignored field"},
                          {"files", "photo.JPG", kJpeg, "image/jpeg"},
                          {"other", "skipped.txt", "not under files"},
                          {"files", "notes.txt", "some notes\n", "text/plain"}});
    ExpectEnvelope(r, 200, "ArticleFiles successfully upload");
    EXPECT_FALSE(r.Json().as_object().contains("data"));
    EXPECT_FALSE(r.Json().as_object().contains("meta"));

    auto photo = C().Get("/article-files/viewer/photo.JPG");
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.Header("content-type"), "image/jpeg");
    EXPECT_EQ(photo.body, kJpeg);

    auto notes = C().Get("/article-files/viewer/notes.txt");
    EXPECT_EQ(notes.status, 200);
    EXPECT_EQ(notes.body, "some notes\n");
    const std::string txt = app::module::article_files::MimeTypeByExtension(".txt");
    EXPECT_EQ(notes.Header("content-type"), txt.empty() ? "application/octet-stream" : txt);

    // Parts under another name are not stored.
    ExpectEnvelope(C().Get("/article-files/viewer/skipped.txt"), 500, "The specified key does not exist.");

    const std::string err = capture.Text();
    capture.Restore();
    config::logger::SetMinimumLevel(config::logger::Level::Warn);

    // The plain lines: the first request created the bucket, later ones own it.
    const std::string created = " Successfully created " + bucket_ + "\n";
    const std::string owned = " We already own " + bucket_ + "\n";
    const size_t at = err.find(created);
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_GE(at, 19u);
    const std::string prefix = err.substr(at - 19, 19);  // "2024/03/07 17:20:51"
    EXPECT_TRUE(prefix[4] == '/' && prefix[7] == '/' && prefix[10] == ' ' && prefix[13] == ':' && prefix[16] == ':')
        << prefix;
    EXPECT_NE(err.find(owned), std::string::npos) << err;
    EXPECT_EQ(err.find(Env("PORTAL_TEST_S3_SECRET_KEY")), std::string::npos) << "the secret key was logged";

    // The structured entries of the upload and of the views.
    std::vector<boost::json::object> loops, done, views;
    for (const auto& o : JsonLines(err)) {
        if (!o.contains("Service:Resource")) continue;
        const auto sr = o.at("Service:Resource").as_string();
        if (sr == "Uploader:: loop1") loops.push_back(o);
        if (sr == "User:All") done.push_back(o);
        if (sr == "Article:Uploads") views.push_back(o);
    }
    ASSERT_EQ(loops.size(), 2u) << err;
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(views.size(), 3u);
    const auto& first = loops[0];
    EXPECT_EQ(first.at("level").as_string(), "info");
    std::vector<std::string> keys;
    for (const auto& kv : first) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "timestamp", "Service:Resource", "data", "time"}));
    const auto& data = first.at("data").as_object();
    EXPECT_EQ(data.at("Filename").as_string(), "photo.JPG");
    EXPECT_EQ(data.at("Size").as_int64(), static_cast<int64_t>(kJpeg.size()));
    EXPECT_EQ(data.at("Header").at("Content-Type").at(0).as_string(), "image/jpeg");
    EXPECT_EQ(data.at("Header").at("Content-Disposition").at(0).as_string(),
              "form-data; name=\"files\"; filename=\"photo.JPG\"");
    const std::string ts(first.at("timestamp").as_string());
    EXPECT_TRUE(platform::ParseRFC3339(ts).has_value()) << ts;
    EXPECT_EQ(ts.find('.'), std::string::npos) << ts;  // whole seconds
    EXPECT_EQ(loops[1].at("data").at("Filename").as_string(), "notes.txt");
    EXPECT_EQ(done[0].at("data").as_string(), "Successfully uploaded");
    EXPECT_EQ(views[0].at("data").as_string(), "photo.JPG");
}

// Both separators count: the backslash path is cut to plan.pdf and the slash path to other.pdf,
// and only these last components are used as object names.
TEST_F(UploadTest, DirectoryPartsAreStripped) {
    ExpectEnvelope(Upload(C(), {{"files", "C:\\docs\\plan.pdf", "windows"}, {"files", "docs/sub/other.pdf", "unix"}}), 200,
                   "ArticleFiles successfully upload");
    auto plan = C().Get("/article-files/viewer/plan.pdf");
    EXPECT_EQ(plan.status, 200);
    EXPECT_EQ(plan.body, "windows");
    EXPECT_EQ(plan.Header("content-type"), "application/pdf");
    EXPECT_EQ(C().Get("/article-files/viewer/other.pdf").body, "unix");
}

TEST_F(UploadTest, TheSameNameReplacesTheObject) {
    // Both parts of one form carry the same name. They are stored in form order, so the later one
    // wins.
    ExpectEnvelope(Upload(C(), {{"files", "same.txt", "first"}, {"files", "same.txt", "second"}}), 200,
                   "ArticleFiles successfully upload");
    EXPECT_EQ(C().Get("/article-files/viewer/same.txt").body, "second");
    // A separate request replaces the object too, and its longer content would come back cut short
    // if the old length were kept.
    ExpectEnvelope(Upload(C(), {{"files", "same.txt", "third and longer"}}), 200, "ArticleFiles successfully upload");
    EXPECT_EQ(C().Get("/article-files/viewer/same.txt").body, "third and longer");
}

TEST_F(UploadTest, FormsWithoutFilesAndBodiesThatAreNoForms) {
    // A part called "files" but without a filename is an ordinary field. The form then holds
    // nothing to store, which still counts as success.
    ExpectEnvelope(Upload(C(), {{"title", "", "no file here"}, {"files", "", "a field named files"}}), 200,
                   "ArticleFiles successfully upload");
    ExpectEnvelope(C().Json("POST", "/article-files/uploader", "{\"files\":[]}"), 500,
                   "request Content-Type has bad boundary or is not multipart/form-data");
    // A multipart body of declared length that cannot be read: 400 before the handler.
    auto bad = C().Send("POST", "/article-files/uploader", "--" + std::string(kFormBoundary) + "\r\nno header end",
                        {{"Content-Type", FormType()}});
    ExpectEnvelope(bad, 400, "multipart: NextPart: unexpected EOF in part headers");
}

TEST_F(UploadTest, ViewingFailuresAreEnvelopes) {
    ExpectEnvelope(C().Get("/article-files/viewer/never-uploaded.pdf"), 500, "The specified key does not exist.");

    // A name longer than 1024 bytes, by path and by upload; the service goes on.
    const std::string long_name(1025, 'n');
    ExpectEnvelope(C().Get("/article-files/viewer/" + long_name), 500, "Object name cannot be longer than 1024 characters");
    ExpectEnvelope(Upload(C(), {{"files", long_name, "x"}}), 500, "Object name cannot be longer than 1024 characters");
    // Stripping the directory from "/" leaves nothing, so the name that reaches the check is
    // empty.
    ExpectEnvelope(Upload(C(), {{"files", "/", "x"}}), 500, "Object name cannot be empty");
    ExpectEnvelope(C().Get("/article-files/viewer/bad\xFF.txt"), 500, "Object name with non UTF-8 strings are not supported");
    // The byte C3 opens a two-byte UTF-8 sequence and must be followed by a byte from 80 to BF;
    // "(" is 28, so the sequence is broken. In the view above, FF can't occur in UTF-8 at all.
    ExpectEnvelope(Upload(C(), {{"files", "bad\xC3(.txt", "x"}}), 500, "Object name with non UTF-8 strings are not supported");
    EXPECT_EQ(C().Get("/ping").status, 200);
}

TEST_F(UploadTest, ViewerPathsAreDecodedAsBrowsersWriteThem) {
    ExpectEnvelope(Upload(C(), {{"files", "a b.txt", "blank"}, {"files", "%20.txt", "percent"},
                                {"files", "r\xC3\xA9sum\xC3\xA9 2026.pdf", "accents"}, {"files", "100%.txt", "lone"}}),
                   200, "ArticleFiles successfully upload");
    struct Case {
        std::string path;  // as a browser writes it
        int status;
        std::string body;  // or the store's message
    } cases[] = {
        {"a%20b.txt", 200, "blank"},
        {"r%C3%A9sum%C3%A9%202026.pdf", 200, "accents"},
        {"%2520.txt", 200, "percent"},  // a stored "%" is written escaped
        {"%20.txt", 500, "The specified key does not exist."},
        {"100%.txt", 200, "lone"},      // a malformed escape is taken as written
        {"A%20B.TXT", 500, "The specified key does not exist."},  // letter case is kept
        {"bad%FF.txt", 500, "Object name with non UTF-8 strings are not supported"},
        {"..%2Fother", 400, "Object name cannot hold \"/\""},
        {"%2E%2E", 400, "Object name cannot be \".\" or \"..\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        auto r = C().Get("/article-files/viewer/" + k.path);
        if (k.status == 200) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.body, k.body);
        } else {
            ExpectEnvelope(r, k.status, k.body);
        }
    }
}

TEST_F(UploadTest, HeadAndNamesWithoutAnExtension) {
    ExpectEnvelope(Upload(C(), {{"files", "photo.jpeg", kJpeg}, {"files", "archive", "a"}, {"files", ".profile", "p"},
                                {"files", "file.", "f"}}),
                   200, "ArticleFiles successfully upload");
    // HEAD has to announce the object's full size, 34 bytes, while sending no body.
    auto head = C().Send("HEAD", "/article-files/viewer/photo.jpeg");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("content-type"), "image/jpeg");
    EXPECT_EQ(head.Header("content-length"), std::to_string(kJpeg.size()));
    // No dot, only a leading dot, and only a trailing dot: none of these gives an extension with a
    // known type, so all three get the fallback type.
    for (const char* name : {"archive", ".profile", "file."}) {
        SCOPED_TRACE(name);
        auto r = C().Get(std::string("/article-files/viewer/") + name);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    }
    // Without a name the path falls on the read route.
    EXPECT_EQ(C().Get("/article-files/viewer").status, 500);
}

TEST_F(UploadTest, AnUploadOverTheBodyLimitIs413AndStoresNothing) {
    // Measures what the form adds around the content by building it with an empty file. If that
    // were 200 bytes, the content below would be 4194305 - 200 = 4194105 bytes and the whole body
    // 4194305, one over the limit.
    const std::string framing = FormBody({{"files", "big.bin", ""}});  // "fits.bin" is one byte longer
    const size_t limit = 4 * 1024 * 1024;
    const std::string body = FormBody({{"files", "big.bin", std::string(limit + 1 - framing.size(), 'b')}});
    ASSERT_EQ(body.size(), limit + 1);
    auto r = C().Send("POST", "/article-files/uploader", body, {{"Content-Type", FormType()}});
    ExpectEnvelope(r, 413, "Request Entity Too Large");
    // A new connection, so the remaining checks don't depend on what the refusal did to the first
    // one.
    HttpClient again(svc_->Port());
    ExpectEnvelope(again.Get("/article-files/viewer/big.bin"), 500, "The specified key does not exist.");

    // Exactly at the limit is accepted.
    const std::string fits = FormBody({{"files", "fits.bin", std::string(limit - framing.size() - 1, 'f')}});
    ASSERT_EQ(fits.size(), limit);
    ExpectEnvelope(again.Send("POST", "/article-files/uploader", fits, {{"Content-Type", FormType()}}), 200,
                   "ArticleFiles successfully upload");
    EXPECT_EQ(again.Get("/article-files/viewer/fits.bin").body.size(), limit - framing.size() - 1);
}

TEST_F(UploadTest, AWrongSecretIs500AndStoresNothing) {
    // The bucket exists first, through the right credentials.
    ExpectEnvelope(Upload(C(), {{"files", "seed.txt", "x"}}), 200, "ArticleFiles successfully upload");

    config::Config wrong = StoreConfig(bucket_);
    wrong.ObjectStorage.MinioStorage.SecretAccessKey = "not-the-secret";
    InProcess other(wrong);
    HttpClient c(other.Port());
    auto r = Upload(c, {{"files", "intruder.txt", "should not be stored"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // seed.txt does exist, so this failure comes from the credentials and not from a missing key.
    EXPECT_EQ(c.Get("/article-files/viewer/seed.txt").status, 500);
    EXPECT_EQ(c.Get("/ping").status, 200);

    // Asked through the fixture's own service, because the one with the wrong secret could not
    // tell an absent object from a refused one.
    ExpectEnvelope(C().Get("/article-files/viewer/intruder.txt"), 500, "The specified key does not exist.");
}

// Configurations the client refuses before any request: answered 500, and
// the service goes on serving.
TEST(UploadConfig, UnusableStoreSettingsAre500AndTheServiceRuns) {
    struct Case {
        const char* endpoint;
        const char* bucket;
    };
    const Case cases[] = {
        {"", "portal"},
        {"127.0.0.1:9000/path", "portal"},
        {"http://127.0.0.1:9000", "portal"},
        {"127.0.0.1:1", "portal"},  // nothing listens there
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.endpoint);
        config::Config cfg = TestConfig();
        cfg.ObjectStorage.MinioStorage.Endpoint = k.endpoint;
        cfg.ObjectStorage.MinioStorage.BucketName = k.bucket;
        cfg.ObjectStorage.MinioStorage.AccessKeyID = "key";
        cfg.ObjectStorage.MinioStorage.SecretAccessKey = "very-secret-value";
        cfg.App.Production = false;  // error entries are written too
        OutputCapture capture;
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        auto up = Upload(c, {{"files", "a.txt", "a"}});
        EXPECT_EQ(up.status, 500);
        EXPECT_FALSE(MessageOrBody(up).empty());
        EXPECT_EQ(c.Get("/article-files/viewer/a.txt").status, 500);
        EXPECT_EQ(c.Get("/ping").status, 200);
        const std::string err = capture.Text();
        EXPECT_NE(err.find(MessageOrBody(up)), std::string::npos) << err;  // the same text as a plain line
        EXPECT_EQ(err.find("very-secret-value"), std::string::npos);
    }
}

// The fixture's service stays idle here; the fixture is used for its skip when there is no store.
// S3 bucket names may not contain capital letters.
TEST_F(UploadTest, ABucketNameTheClientRefusesIs500) {
    config::Config cfg = StoreConfig("Upper-Case");
    InProcess svc(cfg);
    HttpClient c(svc.Port());
    auto r = Upload(c, {{"files", "a.txt", "a"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(c.Get("/ping").status, 200);
}

// The store goes away halfway.
TEST(UploadStoreStopped, UploadsAndViewsAre500AndOtherRoutesServe) {
    REQUIRE_S3();
    // A store of its own, because this test stops it and the shared one has to stay up for the
    // others.
    ObjectStore store;
    config::Config cfg = StoreConfig(FreshBucket(), store.endpoint);
    std::vector<std::string> args;
    // With Postgres at hand the database routes must go on working without the store. Without it
    // they answer 500 anyway, and the expectations at the end switch on the same condition.
    if (!TestPgBase().empty()) {
        cfg.DB.Postgres.DSN = CreateDatabase();
        args.push_back("-migrate");
    }
    InProcess svc(cfg, args);
    HttpClient c(svc.Port());
    ExpectEnvelope(Upload(c, {{"files", "kept.txt", "kept"}}), 200, "ArticleFiles successfully upload");
    EXPECT_EQ(c.Get("/article-files/viewer/kept.txt").body, "kept");

    store.Stop();
    auto up = Upload(c, {{"files", "lost.txt", "lost"}});
    EXPECT_EQ(up.status, 500);
    EXPECT_EQ(up.Header("content-type"), "application/json");
    // This object was viewed successfully a moment ago, so a 500 now shows that views go to the
    // store each time.
    EXPECT_EQ(c.Get("/article-files/viewer/kept.txt").status, 500);
    EXPECT_EQ(c.Get("/ping").status, 200);
    // The upload wrote no article_files row.
    auto list = c.Get("/article-files");
    EXPECT_EQ(list.status, TestPgBase().empty() ? 500 : 200) << list.body;
    if (list.status == 200) {
        // Null data means no rows at all, so the earlier upload of kept.txt, which succeeded, left
        // none either.
        EXPECT_TRUE(list.Json().at("data").is_null()) << list.body;
    }
    EXPECT_EQ(c.Get("/cities").status, TestPgBase().empty() ? 500 : 200);
}

// An object put into the bucket by other means than the uploader can be
// larger than the upload limit: it is sent whole, a piece at a time, and a
// HEAD answers its size without fetching it.
TEST_F(UploadTest, ObjectsLargerThanTheUploadLimitAreSentWhole) {
    // 24 MiB, six times the upload limit of 4 MiB. The fixed seed gives the same bytes in every
    // run, and random content shows up a piece that is lost, repeated or out of place.
    std::string big(24 << 20, '\0');
    std::mt19937 rng(7);
    for (char& ch : big) ch = static_cast<char>(rng());
    // The helper returns an empty string on success; any other text is printed by the failed
    // assertion.
    ASSERT_EQ(PutObjectDirectly(Env("PORTAL_TEST_S3_ENDPOINT"), Env("PORTAL_TEST_S3_ACCESS_KEY"),
                                Env("PORTAL_TEST_S3_SECRET_KEY"), Env("PORTAL_TEST_S3_REGION"), bucket_, "big.bin", big),
              "");
    const HttpResponse head = C().Send("HEAD", "/article-files/viewer/big.bin");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(head.body, "");
    const HttpResponse got = C().Get("/article-files/viewer/big.bin");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(got.body.size(), big.size());
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 24 MiB strings on a mismatch.
    EXPECT_TRUE(got.body == big) << "the bytes differ";
    // The connection carries the next request as usual.
    EXPECT_EQ(C().Get("/ping").status, 200);
}

// Uploaded files are shown from the API's own origin: never sniffed, and
// those of a type that runs script in a sandbox of their own. The names "."
// and ".." are refused at upload and view.
TEST_F(UploadTest, ActiveContentIsSandboxedAndDotNamesAreRefused) {
    struct Case {
        const char* name;
        std::string type;
        bool sandbox;
    } cases[] = {
        {"page.html", "text/html; charset=utf-8", true},
        {"image.svg", "image/svg+xml", true},
        // text/xml, or application/xml where the host's table says so
        {"data.xml", app::module::article_files::MimeTypeByExtension(".xml"), true},
        {"code.js", "text/javascript; charset=utf-8", true},
        {"doc.pdf", "application/pdf", false},             {"photo.png", "image/png", false},
        {"notes.txt", "text/plain; charset=utf-8", false}, {"raw", "application/octet-stream", false},
    };
    std::vector<FormPart> parts;
    // Every file gets the same script text and no declared type, so the types expected below can
    // only follow from the names.
    for (const auto& k : cases) parts.push_back({"files", k.name, "<script>alert(1)</script>"});
    ExpectEnvelope(Upload(C(), parts), 200, "ArticleFiles successfully upload");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (const char* method : {"GET", "HEAD"}) {
            const HttpResponse r = C().Send(method, std::string("/article-files/viewer/") + k.name);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.Header("content-type"), k.type);
            EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
            // An empty string stands for no such header: types that run no script are served
            // without the policy.
            EXPECT_EQ(r.Header("content-security-policy"), k.sandbox ? "sandbox" : "");
        }
    }
    const HttpResponse missing = C().Get("/article-files/viewer/missing.html");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.Header("x-content-type-options"), "nosniff");

    for (const char* name : {".", ".."}) {
        SCOPED_TRACE(name);
        ExpectEnvelope(C().Get(std::string("/article-files/viewer/") + name), 400, "Object name cannot be \".\" or \"..\"");
        // The valid file comes first in the form on purpose. It must not be stored either, which
        // shows that all names are checked before anything is written.
        ExpectEnvelope(Upload(C(), {{"files", "kept-first.txt", "k"}, {"files", name, "x"}}), 400,
                       "Object name cannot be \".\" or \"..\"");
        EXPECT_EQ(C().Get("/article-files/viewer/kept-first.txt").status, 500) << "stored before the refusal";
    }
}
