// Image variants of the viewer ([images] on) against the real object store:
// sizes, fits and formats, the tags that change with the image, and the
// limits an attacker meets.
#include "platform/core/runtime.hpp"
#include "tests/support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <vips/vips.h>

#include <gtest/gtest.h>

#include <future>

using namespace testing_support;

namespace {

// A gradient of `w`×`h` pixels, saved as `format` ("jpg", "png").
std::string MakeImage(int w, int h, const char* format) {
    // If libvips cannot start, the result is an empty string, which SetUp turns into a failure
    // before it uploads anything.
    if (VIPS_INIT("test") != 0) return {};
    VipsImage* x = nullptr;
    // Each pixel made by vips_xyz holds its own x and y as two bands. The cast to bytes clips at
    // 255, so pixel (1000, 100) becomes (255, 100).
    vips_xyz(&x, w, h, nullptr);
    VipsImage* u8 = nullptr;
    vips_cast_uchar(x, &u8, nullptr);
    VipsImage* band = nullptr;
    // With n = 2 this takes both bands again, so the join holds x, y, x, y and its first three
    // bands make the colours: pixel (10, 20) ends as (10, 20, 10).
    vips_extract_band(u8, &band, 0, "n", 2, nullptr);
    VipsImage* rgb = nullptr;
    VipsImage* bands[] = {band, u8};
    vips_bandjoin(bands, &rgb, 2, nullptr);
    VipsImage* three = nullptr;
    vips_extract_band(rgb, &three, 0, "n", 3, nullptr);
    void* buf = nullptr;
    size_t len = 0;
    // The suffix picks the encoder. The buffer is the caller's to free, so it is copied into the
    // string before g_free.
    vips_image_write_to_buffer(three, (std::string(".") + format).c_str(), &buf, &len, nullptr);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* i : {x, u8, band, rgb, three}) g_object_unref(i);
    return out;
}

// Width and height of an encoded image; 0×0 when it is not one.
std::pair<int, int> SizeOf(const std::string& bytes) {
    // libvips does not copy `bytes`, so they must outlive the image, which is released before this
    // returns.
    VipsImage* i = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!i) return {0, 0};
    std::pair<int, int> wh{vips_image_get_width(i), vips_image_get_height(i)};
    g_object_unref(i);
    return wh;
}

// gtest builds a new fixture for each test, so every body starts with its own service, its own
// client and a photo just uploaded.
class Variants : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and keeps the test body from running, so svc_ and c_ are not
        // used while still null.
        if (Env("PORTAL_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "no test object store";
        config::Config cfg = TestConfig();
        UseTestStore(cfg, FreshBucket());
        cfg.Images.Enable = true;
        // The photo's 1200×800 = 960,000 pixels stay below this limit; the 2100×2000 = 4,200,000
        // of bomb.png in WhatIsRefused exceed it.
        cfg.Images.MaxInputPixels = 4'000'000;
        cfg.Caching.ViewerCacheControl = "public, max-age=60";
        svc_ = std::make_unique<InProcess>(cfg);
        c_ = std::make_unique<HttpClient>(svc_->Port());
        photo_ = MakeImage(1200, 800, "jpg");
        ASSERT_FALSE(photo_.empty());
        ASSERT_EQ(c_->Form("/article-files/uploader", {{"files", "photo one.jpg", photo_}}).status, 200);
    }
    // `query` is appended as it stands, so it brings its own "?" and any escapes; an empty one
    // asks for the upload itself.
    HttpResponse View(const std::string& query, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return c_->Send("GET", "/article-files/viewer/photo%20one.jpg" + query, {}, headers);
    }

    // Members are destroyed in reverse order, so the client goes before the service it is
    // connected to.
    std::unique_ptr<InProcess> svc_;
    std::unique_ptr<HttpClient> c_;
    std::string photo_;
};

TEST_F(Variants, SizesFitsAndFormats) {
    // Sizes follow from the 1200×800 photo: w=320 gives 800·320/1200 = 213.3, so 213; h=160 gives
    // 1200·160/800 = 240; w=160 gives 106.7, so 107. Only cover and contain fill the whole 320×320
    // box.
    struct Case {
        std::string query;
        std::string accept;
        std::string type;
        std::pair<int, int> size;
    } cases[] = {
        {"?w=320&format=webp", "", "image/webp", {320, 213}},
        {"?h=160", "", "image/jpeg", {240, 160}},
        {"?w=320&h=320&fit=inside&format=png", "", "image/png", {320, 213}},
        {"?w=320&h=320&fit=cover&quality=50", "", "image/jpeg", {320, 320}},
        {"?w=320&h=320&fit=contain&format=png", "", "image/png", {320, 320}},
        {"?w=1920", "", "image/jpeg", {1200, 800}},  // never enlarged
        {"?w=160&format=auto", "image/avif,image/webp,*/*", "image/avif", {160, 107}},
        {"?w=160&format=auto", "image/webp,*/*", "image/webp", {160, 107}},
        {"?w=160&format=auto", "*/*", "image/jpeg", {160, 107}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query + " " + k.accept);
        std::vector<std::pair<std::string, std::string>> h;
        if (!k.accept.empty()) h.emplace_back("Accept", k.accept);
        const HttpResponse r = View(k.query, h);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(r.Header("content-type"), k.type);
        EXPECT_EQ(SizeOf(r.body), k.size);
        EXPECT_EQ(r.Header("cache-control"), "public, max-age=60");
        // Only format=auto lets Accept choose the type, so only those answers have to tell caches
        // that they vary by it.
        EXPECT_EQ(r.Header("vary"), k.query.find("auto") != std::string::npos ? "Accept" : "");
        // Made once: the second view is the same variant, from the store.
        const HttpResponse again = View(k.query, h);
        EXPECT_EQ(again.body, r.body);
        EXPECT_EQ(again.Header("etag"), r.Header("etag"));
    }
    // Without parameters the view is the image as uploaded.
    const HttpResponse plain = View("");
    EXPECT_EQ(plain.body, photo_);
    EXPECT_EQ(plain.Header("etag"), "");
}

TEST_F(Variants, TagsFollowTheImageAndRevalidate) {
    const HttpResponse first = View("?w=320&format=webp");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("etag");
    ASSERT_FALSE(tag.empty());
    // Repeating the query with its own tag must give 304 with no body and the same tag.
    const HttpResponse same = View("?w=320&format=webp", {{"If-None-Match", tag}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("etag"), tag);
    EXPECT_NE(View("?w=640&format=webp").Header("etag"), tag);
    // A new image under the same name has new variants.
    ASSERT_EQ(c_->Form("/article-files/uploader", {{"files", "photo one.jpg", MakeImage(600, 600, "jpg")}}).status, 200);
    // The old tag is sent on purpose: a tag made from the name and the query alone would still
    // match and answer 304.
    const HttpResponse replaced = View("?w=320&format=webp", {{"If-None-Match", tag}});
    EXPECT_EQ(replaced.status, 200);
    EXPECT_NE(replaced.Header("etag"), tag);
    // The new image is square, so 320×320 instead of 320×213 shows that the variant was made from
    // it.
    EXPECT_EQ(SizeOf(replaced.body), (std::pair<int, int>{320, 320}));
}

TEST_F(Variants, WhatIsRefused) {
    // Both uploads are accepted, the oversized PNG too; the refusals below come when a variant is
    // viewed.
    ASSERT_EQ(c_->Form("/article-files/uploader", {{"files", "notes.txt", "plain text, no image"},
                                                   {"files", "bomb.png", MakeImage(2100, 2000, "png")}})
                  .status,
              200);
    struct Case {
        std::string target;
        int status;
        std::string message_start;
    } cases[] = {
        {"photo%20one.jpg?w=333", 400, "w: \"333\" is not one of 160, 320, 640, 1280, 1920"},
        {"photo%20one.jpg?w=320&h=1e3", 400, "h: \"1e3\" is not one of"},
        {"photo%20one.jpg?w=320&quality=42", 400, "quality: \"42\" is not one of 50, 75, 90"},
        {"photo%20one.jpg?w=320&fit=fill", 400, "fit: \"fill\" is not one of"},
        {"photo%20one.jpg?w=320&format=bmp", 400, "format: \"bmp\" is not one of"},
        {"photo%20one.jpg?format=webp", 400, "a variant needs w or h"},
        {"notes.txt?w=320", 422, "not an image the viewer can read"},
        // 4.2 million pixels against a limit of 4 million: refused from its header.
        {"bomb.png?w=320", 422, "the image holds 4200000 pixels, more than the 4000000 allowed"},
        {"missing.jpg?w=320", 500, "The specified key does not exist."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        const HttpResponse r = c_->Get("/article-files/viewer/" + k.target);
        EXPECT_EQ(r.status, k.status) << r.body.substr(0, 300);
        // rfind from position 0 can only match at the start, so 0 means that the message begins
        // with the expected text.
        EXPECT_EQ(MessageOrBody(r).rfind(k.message_start, 0), 0u) << MessageOrBody(r);
    }
}

TEST(WorkQueue, RefusesPastItsThreadsAndQueue) {
    platform::Runtime rt(1);
    platform::WorkQueue queue(1, 1);
    std::promise<void> release;
    // A shared future lets each job hold its own copy of the gate and wait on it.
    std::shared_future<void> gate = release.get_future().share();
    std::vector<std::future<std::optional<int>>> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(boost::asio::co_spawn(
            rt.Context(0), [&queue, gate, i]() -> boost::asio::awaitable<std::optional<int>> {
                co_return co_await queue.TryRun([gate, i] {
                    gate.wait();
                    return i;
                });
            },
            boost::asio::use_future));
    }
    // One runs, one waits, the third is refused at once.
    EXPECT_EQ(runs[2].get(), std::nullopt);
    // The gate opens only after the refusal has been read. Opened earlier, the first job could
    // finish and make room for the third.
    release.set_value();
    EXPECT_EQ(runs[0].get(), 0);
    EXPECT_EQ(runs[1].get(), 1);
    EXPECT_EQ(queue.Jobs(), 0u);
}

}  // namespace
