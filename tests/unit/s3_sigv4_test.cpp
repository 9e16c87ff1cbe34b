// Request signing against the examples AWS publishes for S3 (secret
// wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY, 2013-05-24, us-east-1), the URI
// encoding of object keys, and the client's own checks.
#include "platform/s3/client.hpp"
#include "platform/s3/sigv4.hpp"

#include <gtest/gtest.h>

namespace s3 = platform::s3;

namespace {

const s3::Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr std::string_view kHost = "examplebucket.s3.amazonaws.com";

s3::SignRequest Example(std::string_view method, std::string_view path, std::string_view payload_hash) {
    s3::SignRequest r;
    r.method = method;
    r.path = path;
    r.payload_hash = payload_hash;
    r.amz_date = "20130524T000000Z";
    r.region = "us-east-1";
    r.headers = {{"Host", std::string(kHost)},
                 {"x-amz-content-sha256", std::string(payload_hash)},
                 {"x-amz-date", "20130524T000000Z"}};
    return r;
}

TEST(SigV4, GetObjectExampleStepByStep) {
    auto r = Example("GET", "/test.txt", s3::kEmptySha256);
    r.headers.emplace_back("Range", "bytes=0-9");
    EXPECT_EQ(s3::CanonicalRequest(r),
              "GET\n/test.txt\n\n"
              "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\n"
              "host;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s3::StringToSign(r),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(s3::Authorization(r, kExampleCreds),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PublishedExamples) {
    struct Case {
        const char* name;
        s3::SignRequest req;
        const char* string_to_sign_hash;
        const char* signature;
    };
    const std::string put_hash = s3::Sha256Hex("Welcome to Amazon S3.");
    ASSERT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    // The key "test$file.text" encoded as a path.
    const std::string put_path = "/" + s3::UriEncode("test$file.text", true);
    ASSERT_EQ(put_path, "/test%24file.text");

    std::vector<Case> cases;
    {
        auto r = Example("PUT", put_path, put_hash);
        r.headers.emplace_back("Date", "Fri, 24 May 2013 00:00:00 GMT");
        r.headers.emplace_back("x-amz-storage-class", "REDUCED_REDUNDANCY");
        cases.push_back({"put object", r, "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
                         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"});
    }
    {
        auto r = Example("GET", "/", s3::kEmptySha256);
        r.query = {{"lifecycle", ""}};
        cases.push_back({"bucket lifecycle", r, "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
                         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"});
    }
    {
        auto r = Example("GET", "/", s3::kEmptySha256);
        r.query = {{"prefix", "J"}, {"max-keys", "2"}};  // sorted by the signer
        cases.push_back({"list objects", r, "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
                         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sts = s3::StringToSign(c.req);
        EXPECT_EQ(sts.substr(sts.rfind('\n') + 1), c.string_to_sign_hash);
        EXPECT_EQ(s3::Signature(c.req, kExampleCreds.SecretAccessKey), c.signature);
    }
}

TEST(SigV4, CanonicalHeaderValuesAreTrimmedAndJoined) {
    auto r = Example("GET", "/", s3::kEmptySha256);
    r.headers = {{"X-Amz-Meta-A", "  two   spaces  "}, {"x-amz-meta-a", "second"}, {"Host", "h"}};
    const std::string canonical = s3::CanonicalRequest(r);
    EXPECT_NE(canonical.find("host:h\nx-amz-meta-a:two spaces,second\n"), std::string::npos) << canonical;
    EXPECT_EQ(s3::SignedHeaders(r), "host;x-amz-meta-a");
}

TEST(SigV4, KeyEncodingKeepsTheKeyInThePath) {
    struct Case {
        std::string_view key;
        std::string_view path;
    };
    const Case cases[] = {
        {"photo.JPG", "/portal/photo.JPG"},
        {"a b.txt", "/portal/a%20b.txt"},
        {"%20", "/portal/%2520"},  // a literal '%' is sent as %25
        {"dir/sub/file.txt", "/portal/dir/sub/file.txt"},
        {"q?x=1#frag", "/portal/q%3Fx%3D1%23frag"},
        {"a\r\nHost: evil\r\n", "/portal/a%0D%0AHost%3A%20evil%0D%0A"},
        {"../../etc", "/portal/../../etc"},
        {"plus+amp&semi;", "/portal/plus%2Bamp%26semi%3B"},
        {"unreserved-._~", "/portal/unreserved-._~"},
        {"\xC3\xA9t\xC3\xA9", "/portal/%C3%A9t%C3%A9"},
        {"@:!$'()*,", "/portal/%40%3A%21%24%27%28%29%2A%2C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        const std::string path = s3::ObjectPath("portal", c.key);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(path.find_first_of("?# \r\n"), std::string::npos);
    }
    EXPECT_EQ(s3::ObjectPath("portal"), "/portal");
    EXPECT_EQ(s3::UriEncode("a/b", false), "a%2Fb");
    EXPECT_EQ(s3::CanonicalQuery({{"b", "x y"}, {"a", "1/2"}}), "a=1%2F2&b=x%20y");
}

TEST(S3Client, ObjectNameChecks) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"", "Object name cannot be empty"},
        {"   ", "Object name cannot be empty"},
        {"\t\n", "Object name cannot be empty"},
        {std::string(1024, 'a'), ""},
        {std::string(1025, 'a'), "Object name cannot be longer than 1024 characters"},
        {std::string(512, '\xC3') + std::string(1, '\xA9'), "Object name with non UTF-8 strings are not supported"},
        {"caf\xC3\xA9.txt", ""},
        {"bad\xFF.txt", "Object name with non UTF-8 strings are not supported"},
        {"\xC0\xAF", "Object name with non UTF-8 strings are not supported"},      // overlong '/'
        {"\xED\xA0\x80", "Object name with non UTF-8 strings are not supported"},  // surrogate
        {"trunc\xE2\x82", "Object name with non UTF-8 strings are not supported"},
        {"\xF0\x9F\x91\x8B", ""},
        {" padded ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(s3::CheckObjectName(c.name).Text(), c.error);
    }
}

TEST(S3Client, BucketNameChecks) {
    EXPECT_FALSE(s3::CheckBucketName("portal"));
    EXPECT_FALSE(s3::CheckBucketName("my-bucket.2024"));
    for (std::string_view bad : {"", "ab", "Portal", "a/b", "a?b", "-abc", "abc-", "a..b", "has space"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_TRUE(s3::CheckBucketName(bad));
    }
    EXPECT_TRUE(s3::CheckBucketName(std::string(64, 'a')));
}

TEST(S3Client, Endpoints) {
    struct Case {
        std::string_view endpoint;
        bool secure;
        std::string_view host, port;  // empty host: refused
    };
    const Case cases[] = {
        {"127.0.0.1:9000", false, "127.0.0.1", "9000"},
        {"minio.example.com", false, "minio.example.com", "80"},
        {"minio.example.com", true, "minio.example.com", "443"},
        {"[::1]:9000", false, "::1", "9000"},
        {"", false, "", ""},
        {"http://127.0.0.1:9000", false, "", ""},
        {"127.0.0.1:9000/path", false, "", ""},
        {"user@host:9000", false, "", ""},
        {"host:", false, "", ""},
        {"host:0", false, "", ""},
        {"host:65536", false, "", ""},
        {"host:9x", false, "", ""},
        {"ho st", false, "", ""},
        {"host?x", false, "", ""},
        {"[::1", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint));
        std::string host, port;
        platform::Err e = s3::ParseEndpoint(c.endpoint, c.secure, host, port);
        if (c.host.empty()) {
            EXPECT_TRUE(e);
        } else {
            ASSERT_FALSE(e) << e.Text();
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(S3Client, BucketCreationBodyOnlyOutsideUsEast1) {
    EXPECT_EQ(s3::CreateBucketBody(""), "");
    EXPECT_EQ(s3::CreateBucketBody("us-east-1"), "");
    EXPECT_EQ(s3::CreateBucketBody("eu-west-1"),
              "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
}

TEST(S3Client, ErrorBodies) {
    auto [code, message] = s3::ParseErrorBody(
        "<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>NoSuchKey</Code>"
        "<Message>The specified key does not exist.</Message><Key>a &amp; b</Key></Error>");
    EXPECT_EQ(code, "NoSuchKey");
    EXPECT_EQ(message, "The specified key does not exist.");
    auto [c2, m2] = s3::ParseErrorBody("<Error><Code>X</Code><Message>a &lt;b&gt; &quot;c&quot;</Message></Error>");
    EXPECT_EQ(m2, "a <b> \"c\"");
    auto [c3, m3] = s3::ParseErrorBody("not xml");
    EXPECT_EQ(c3, "");
    EXPECT_EQ(m3, "");
}

}  // namespace
