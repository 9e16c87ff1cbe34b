// The monitoring page in headless Chromium: the charts draw from the page's
// own polling, with every outside host unreachable; a screenshot is kept in
// the build folder (tests/artifacts/monitor.png).
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

using namespace testing_support;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";


// Runs Chromium headless on `url` with `extra` switches; returns its standard output.
std::string Chromium(const std::string& url, const std::vector<std::string>& extra) {
    const std::string profile = TempDir("chromium");
    std::vector<std::string> args = {
        "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
        // Every host but the service's loopback address resolves to nothing.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        "--virtual-time-budget=10000", "--window-size=1280,900"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    Process p(kChromium, args, profile);
    if (!p.Wait(std::chrono::seconds(90))) {
        ::kill(-p.Pid(), SIGKILL);  // the browser and its helpers
        ADD_FAILURE() << "chromium did not finish: " << p.Stderr();
    }
    std::string out = p.Stdout();
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return out;
}

}  // namespace

TEST(MiddlewareMonitorPage, ChartsDrawInHeadlessChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    config::Config cfg = TestConfig();
    cfg.Middleware.Monitor.Enable = true;
    cfg.Middleware.Monitor.Path = "/monitor";
    InProcess svc(cfg);
    const std::string url = "http://127.0.0.1:" + std::to_string(svc.Port()) + "/monitor";

    // The page names no other place to load anything from.
    const std::string html = HttpClient(svc.Port()).Get("/monitor").body;
    for (const char* outside : {"src=", "href=", "url(", "@import", "//cdn", "https:"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;

    const std::string dom = Chromium(url, {"--dump-dom"});
    ASSERT_NE(dom.find("<body"), std::string::npos) << dom.substr(0, 2000);
    // The polls succeeded (data-state turns "error" on a failed one).
    EXPECT_NE(dom.find("data-state=\"live\""), std::string::npos) << dom.substr(0, 2000);

    // Four charts, each drawn from at least two samples (the embedded one and a poll).
    const std::regex chart(R"re(<svg[^>]*id="chart-(\w+)"[^>]*data-samples="(\d+)")re");
    int charts = 0;
    for (std::sregex_iterator it(dom.begin(), dom.end(), chart), end; it != end; ++it) {
        ++charts;
        EXPECT_GE(std::stoi((*it)[2]), 2) << (*it)[1];
    }
    EXPECT_EQ(charts, 4) << dom.substr(0, 3000);
    const std::regex line(R"re(<polyline[^>]*points="([^"]*)")re");
    int lines = 0;
    for (std::sregex_iterator it(dom.begin(), dom.end(), line), end; it != end; ++it) {
        ++lines;
        const std::string pts = (*it)[1];
        EXPECT_GE(std::count(pts.begin(), pts.end(), ','), 2) << "a line of at least two points: " << pts;
    }
    EXPECT_EQ(lines, 7);  // cpu 2, memory 2, load 1, connections 2

    const std::string shot = ArtefactDir() + "/monitor.png";
    ::unlink(shot.c_str());
    Chromium(url, {"--screenshot=" + shot});
    const std::string png = ReadFile(shot);
    ASSERT_GT(png.size(), 1000u) << "no screenshot at " << shot;
    EXPECT_EQ(png.substr(1, 3), "PNG");
}
