// How uploaded files are named and how viewed objects get their content type.
#include "app/module/article_files/article_files.module.hpp"

#include <gtest/gtest.h>

namespace af = app::module::article_files;

namespace {

TEST(ArticleFiles, FileExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.PDF", "PDF"}, {"a.b.tar.gz", "gz"}, {"README", ""},     {".profile", ""},
        {"file.", ""},         {"..x", "x"},         {".a.b", "b"},      {"", ""},
        {"archive", ""},       {"photo.JPG", "JPG"}, {"%20.txt", "txt"},
    };
    for (const auto& [name, ext] : cases) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(af::getFileExtension(name), ext);
    }
}

TEST(ArticleFiles, ObjectNameIsTheLastElement) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plan.pdf", "plan.pdf"},
        {"C:\\docs\\plan.pdf", "plan.pdf"},
        {"docs/plan.pdf", "plan.pdf"},
        {"/abs/dir/plan.pdf", "plan.pdf"},
        {"C:plan.pdf", "plan.pdf"},
        {"dir/sub/", "sub"},
        {"dir\\sub\\\\", "sub"},
        {"../../etc/passwd", "passwd"},
        {"mixed/dir\\name.txt", "name.txt"},
        {"/", ""},
        {"Photo.JPG", "Photo.JPG"},
        {"a b.txt", "a b.txt"},
    };
    for (const auto& [filename, name] : cases) {
        SCOPED_TRACE(std::string(filename));
        EXPECT_EQ(af::ObjectName(filename), name);
    }
}

TEST(ArticleFiles, MimeTableBuiltInAndHostEntries) {
    const auto table = af::MimeTable(
        "# comment line\n"
        "text/plain\t\ttxt asc # trailing comment ext\n"
        "image/jpeg jpg jpeg jpe\n"
        "application/x-lonely\n"
        "application/pdf pdf\n");
    auto at = [&](const std::string& k) { return table.count(k) ? table.at(k) : std::string("<none>"); };
    EXPECT_EQ(at(".txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(at(".asc"), "text/plain; charset=utf-8");
    EXPECT_EQ(at(".ext"), "<none>");
    EXPECT_EQ(at(".jpe"), "image/jpeg");
    EXPECT_EQ(at(".webp"), "image/webp");  // built in, untouched
    EXPECT_EQ(at(".css"), "text/css; charset=utf-8");
    EXPECT_EQ(at(".pdf"), "application/pdf");
}

TEST(ArticleFiles, MimeLookupIgnoresCase) {
    EXPECT_EQ(af::MimeTypeByExtension(".JPG"), "image/jpeg");
    EXPECT_EQ(af::MimeTypeByExtension(".jpg"), "image/jpeg");
    EXPECT_EQ(af::MimeTypeByExtension(".Pdf"), "application/pdf");
    EXPECT_EQ(af::MimeTypeByExtension("."), "");
    EXPECT_EQ(af::MimeTypeByExtension(".no-such-extension"), "");
    EXPECT_EQ(af::MimeTypeByExtension(".html"), "text/html; charset=utf-8");
}

}  // namespace
