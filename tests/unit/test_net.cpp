// The portable half of the HTTP seam.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/net.h"
#include "test_support.h"

namespace kalvoora::net {
namespace {

using kalvoora::testing::LogCapture;

TEST(NetUrl, Parts) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    for (const auto& c : std::vector<Case>{
             {"https://api.openai.com/v1/audio/transcriptions", "https", "api.openai.com", 443, "/v1/audio/transcriptions"},
             {"http://127.0.0.1:8123/v1", "http", "127.0.0.1", 8123, "/v1"},
             {"HTTPS://localhost:9443", "https", "localhost", 9443, "/"},
             {"http://h?x=1", "http", "h", 80, "/?x=1"},
             {"wss://api.openai.com/v1/realtime?intent=transcription", "wss", "api.openai.com", 443,
              "/v1/realtime?intent=transcription"},
             {"http://[::1]:81/p", "http", "::1", 81, "/p"},
         }) {
        SCOPED_TRACE(c.url);
        Url u = parse_url(c.url);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
    for (const char* bad : {"", "api.openai.com/v1", "ftp://x/", "http://", "http://:80/", "http://h:0/",
                            "http://h:65536/", "http://h:8a/", "http://user:pw@h/", "http://[::1/"})
        EXPECT_THROW(parse_url(bad), std::invalid_argument) << bad;
}

TEST(NetUrl, EnvironmentOverride) {
    testing::set_env("VOZARI_TEST_BASE", "http://127.0.0.1:1/v1//");
    EXPECT_EQ(base_url_from_env("VOZARI_TEST_BASE", "https://x/v1"), "http://127.0.0.1:1/v1");
    testing::set_env("VOZARI_TEST_BASE", "");
    EXPECT_EQ(base_url_from_env("VOZARI_TEST_BASE", "https://x/v1/"), "https://x/v1");
    testing::set_env("VOZARI_TEST_BASE", nullptr);
    EXPECT_EQ(base_url_from_env("VOZARI_TEST_BASE", "https://x/v1"), "https://x/v1");
}

// An override may send keys and audio in clear text only to this machine.
TEST(NetUrl, OverrideIsSafeOnlyOverHttpsOrToThisMachine) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://api.example.com/v1", true},
        {"HTTPS://10.1.2.3:8443", true},
        {"https://localhost:9443/v1/", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://127.255.3.40", true},
        {"http://localhost:9/v1", true},
        {"HTTP://LocalHost", true},
        {"http://[::1]:81/p", true},
        {"http://example.invalid", false},
        {"http://10.0.0.1:8080/v1", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.1.example.invalid/", false},
        {"http://localhost.example.invalid", false},
        {"http://127.1:8080", false},  // shorthand, read differently by resolvers
        {"http://0177.0.0.1", false},  // octal
        {"http://127.0.0.010", false},
        {"http://0x7f.0.0.1", false},  // hex
        {"http://2130706433", false},  // one number
        {"http://127.0.0.256", false},
        {"http://127.0.0.1.", false},
        {"http://[::2]", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://user:pw@127.0.0.1/v1", false},
        {"ws://127.0.0.1/v1", false},
        {"ftp://localhost/", false},
        {"127.0.0.1:8080/v1", false},
        {"api.example.com/v1", false},
        {"", false},
    };
    for (const auto& [url, safe] : cases) EXPECT_EQ(is_safe_override(url), safe) << url;
}

TEST(NetUrl, ShownAddressHoldsNoSecrets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://example.invalid", "http://example.invalid"},
        {"http://user:pw@example.invalid:8/v1?key=abc#frag", "http://example.invalid:8/v1"},
        {"http://a@b@example.invalid/x@y", "http://example.invalid/x@y"},
        {"user:pw@example.invalid/v1", "example.invalid/v1"},
        {"http://example.invalid/\r\nforged line", "http://example.invalid/??forged line"},
        {"http://example.invalid/\xff", "http://example.invalid/\xEF\xBF\xBD"},
        {"http://example.invalid/" + std::string(1000, 'a'),
         "http://example.invalid/" + std::string(277, 'a')},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(shown_address(url), shown) << url;
}

// An unsafe value leaves the service's own address in use and is told once, however many
// clients read it; a new unsafe value is told again, a safe one never.
TEST(NetUrl, UnsafeOverrideIsIgnoredWithOneWarning) {
    LogCapture logs;
    const std::string warning = "Bo qua dia chi thay the khong an toan: ";
    testing::set_env("VOZARI_TEST_BASE", "http://u:secret@example.invalid/v1?key=q");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(base_url_from_env("VOZARI_TEST_BASE", "https://x/v1"), "https://x/v1");
    testing::set_env("VOZARI_TEST_BASE", "http://127.0.0.1:9/v1");
    EXPECT_EQ(base_url_from_env("VOZARI_TEST_BASE", "https://x/v1"), "http://127.0.0.1:9/v1");
    testing::set_env("VOZARI_TEST_BASE", "http://10.0.0.1/v1");
    EXPECT_EQ(base_url_from_env("VOZARI_TEST_BASE", "https://x/v1"), "https://x/v1");
    testing::set_env("VOZARI_TEST_BASE", nullptr);
    EXPECT_EQ(logs.messages(logsetup::Level::warning),
              (std::vector<std::string>{warning + "http://example.invalid/v1",
                                        warning + "http://10.0.0.1/v1"}));
    for (const auto& r : logs.records()) EXPECT_EQ(r.logger, "kalvoora");
}

TEST(NetMultipart, FieldsSurviveAndTheBoundaryNeverClashes) {
    // Values that contain what a lazy encoder would pick as a boundary, and binary bytes.
    std::string binary("\r\n--\0\xff", 6);
    std::vector<FormPart> parts = {{"model", "gpt-transcribe", "", ""},
                                   {"file", binary + "--vozari-", "audio.wav", "audio/wav"},
                                   {"prompt", "Zalo, \"email\"\r\nnext line", "", ""}};
    for (int i = 0; i < 20; ++i) {
        Multipart m = encode_multipart(parts);
        for (const auto& p : parts) EXPECT_EQ(p.value.find(m.boundary), std::string::npos);
        Request r;
        r.headers = {{"Content-Type", m.content_type()}};
        r.body = m.body;
        auto form = testing::parse_form(r);
        ASSERT_EQ(form.size(), 3u);
        EXPECT_EQ(form["model"].value, "gpt-transcribe");
        EXPECT_FALSE(form["model"].has_filename);
        EXPECT_EQ(form["file"].value, binary + "--vozari-");
        EXPECT_EQ(form["file"].filename, "audio.wav");
        EXPECT_EQ(form["file"].content_type, "audio/wav");
        EXPECT_EQ(form["prompt"].value, "Zalo, \"email\"\r\nnext line");
        EXPECT_TRUE(m.body.ends_with("--" + m.boundary + "--\r\n"));
    }
}

TEST(NetMultipart, BodyIsThePlainFormByteForByte) {
    std::string wav(1'920'044, '\0');  // a minute of audio, every byte value in it
    for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = char(i * 7919 % 251);
    const std::vector<std::pair<const char*, std::vector<FormPart>>> cases = {
        {"no parts", {}},
        {"one plain field", {{"model", "gpt-transcribe", "", ""}}},
        {"a file without a content type", {{"file", std::string("\0\xff\r\n", 4), "a.bin", ""}}},
        {"empty values", {{"model", "", "", ""}, {"file", "", "audio.wav", "audio/wav"}}},
        {"the transcription of a minute",
         {{"model", "gpt-4o-transcribe", "", ""},
          {"file", wav, "audio.wav", "audio/wav"},
          {"language", "vi", "", ""},
          {"prompt", "Từ vựng: Zalo, \"email\", phở — “ngoặc” …\r\ndòng sau", "", ""}}},
    };
    for (const auto& [name, parts] : cases) {
        SCOPED_TRACE(name);
        const std::string boundary = "vozari-0123456789abcdefghijklmn";
        EXPECT_TRUE(multipart_body(parts, boundary) == testing::plain_form(parts, boundary));
        const Multipart m = encode_multipart(parts);
        EXPECT_TRUE(m.body == testing::plain_form(parts, m.boundary));
    }
}

TEST(NetResponse, HeaderLookupIgnoresCase) {
    Response r{200, {{"Content-Type", "application/json"}, {"X-Request-Id", "a"}, {"x-request-id", "b"}}, ""};
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.header("X-REQUEST-ID").value_or(""), "a");
    EXPECT_FALSE(r.header("Retry-After").has_value());
}

TEST(NetTransport, NativeBuildHasNoTransport) {
    if (has_system_transport()) GTEST_SKIP() << "this build has a transport";
    auto t = default_transport();
    ASSERT_NE(t, nullptr);
    try {
        t->send(Request{"GET", "https://example.invalid/", {}, "", 1});
        ADD_FAILURE() << "sent";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind, FailureKind::connect);
        EXPECT_EQ(std::string(e.what()), NO_TRANSPORT);
    }
}

TEST(NetTransport, KindNames) {
    std::set<std::string> texts, names;
    for (auto k : {FailureKind::connect, FailureKind::name_resolution, FailureKind::tls, FailureKind::timeout,
                   FailureKind::read, FailureKind::write, FailureKind::protocol}) {
        texts.insert(kind_text(k));
        names.insert(kind_error_name(k));
    }
    EXPECT_EQ(texts.size(), 7u);
    EXPECT_EQ(names.size(), 7u);
    EXPECT_STREQ(kind_text(FailureKind::timeout), "timeout");
}

}  // namespace
}  // namespace kalvoora::net
