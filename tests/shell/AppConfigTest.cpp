#include "shell/AppConfig.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

constexpr const char* kGoodToken = "q7Rz-Kp2_Vx9.Lm4~Tn8";  // 20 distinct bytes

std::string block32() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"; }

std::string configJSON(std::string_view url, std::string_view token, std::string_view extra = "") {
  return std::string(R"({"gateway_url":")") + std::string(url) + R"(","token":")" + std::string(token) + "\"" +
         std::string(extra) + "}";
}

class AppConfigFileTest : public ::testing::Test {
 protected:
  TemporaryHome home;
  const fs::path file = AppConfig::defaultFileURL();

  void SetUp() override { fs::create_directories(file.parent_path()); }

  void write(std::string_view content, mode_t mode = 0600) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(file.c_str(), mode);
  }

  std::optional<AppConfig> load() { return AppConfig::load(file, AppConfig::kMaximumBytes); }
};

TEST(AppConfigTokenTest, TokenTable) {
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"15 bytes", "ABCDEFGHIJKLMNO", false},
      {"16 bytes, 13 distinct (59.2 bits)", "ABCDEFGHIJKLMABC", false},
      {"16 bytes, 14 distinct (60.9 bits)", "ABCDEFGHIJKLMNAB", true},
      {"30 bytes, 4 distinct: exactly 60 bits", "abcdabcdabcdabcdabcdabcdabcdda", true},
      {"64 bytes of period 32", block32() + block32(), false},
      {"65 bytes, not periodic", block32() + block32() + "!", true},
      {"512 bytes", std::string(block32() + "ghijklmnopqrstuvwxyz0123456789+/") + std::string(448, 'x'), true},
      {"513 bytes", std::string(block32() + "ghijklmnopqrstuvwxyz0123456789+/") + std::string(449, 'x'), false},
      {"one byte repeated", std::string(64, 'a'), false},
      {"space", "ABCDEFGH IJKLMNOPQ", false},
      {"colon", "ABCDEFGH:IJKLMNOPQ", false},
      {"comma", "ABCDEFGH,IJKLMNOPQ", false},
      {"tab", "ABCDEFGH\tIJKLMNOPQ", false},
      {"DEL", "ABCDEFGH\x7fIJKLMNOPQ", false},
      {"non-ASCII", "ABCDEFGH\xc3\xa9IJKLMNOPQ", false},
      {"quote and backslash are printable", "ABCDEFGH\"\\IJKLMNOPQ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppConfig::validBearerToken(c.token), c.accepted) << c.name;
  }
}

TEST(AppConfigURLTest, URLTable) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://gateway.example.com", true},
      {"HTTPS://gateway.example.com/base/path", true},
      {"https://gateway.example.com:8443/v2/", true},
      {"http://localhost:8000", true},
      {"http://LOCALHOST:8000", true},
      {"http://127.0.0.1:8000/gw", true},
      {"http://[::1]:8000", true},
      {"http://gateway.example.com", false},
      {"http://127.0.0.2", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.nip.io:18999", false},
      {"http://localhost.example.com:8000", false},
      {"wss://gateway.example.com", false},
      {"ftp://gateway.example.com", false},
      {"https://user@gateway.example.com", false},
      {"https://user:secret@gateway.example.com", false},
      {"https://@gateway.example.com", false},
      {"https://gateway.example.com/?region=eu", false},
      {"https://gateway.example.com/?", false},
      {"https://gateway.example.com/#top", false},
      {"gateway.example.com", false},
      {"https://gate way.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto parsed = AppConfig::acceptableGatewayURL(c.url);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.url;
    if (parsed) {
      EXPECT_EQ(*parsed, c.url) << "kept unchanged";
    }
  }
}

// The text-to-speech client speaks TLS only and names its endpoint itself: the address gives it a host and port.
TEST(AppConfigURLTest, SpeechServiceURLTable) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://tts.example.com", "tts.example.com"},
      {"HTTPS://tts.example.com:8443/", "tts.example.com:8443"},
      {"https://127.0.0.1:9443", "127.0.0.1:9443"},
      {"https://[::1]:9443", "[::1]:9443"},
      {"http://127.0.0.1:9443", std::nullopt},
      {"http://localhost", std::nullopt},
      {"wss://tts.example.com", std::nullopt},
      {"https://tts.example.com/v1/tts", std::nullopt},
      {"https://key@tts.example.com", std::nullopt},
      {"https://tts.example.com/?voice=a", std::nullopt},
      {"https://tts.example.com/#a", std::nullopt},
      {"https://tts%2eexample.com", std::nullopt},
      {"https://tts.example.com:", std::nullopt},
      {"https://", std::nullopt},
      {"tts.example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AppConfig::acceptableSpeechServiceHost(c.url), c.host) << c.url;
}

// Each unfit file is refused for the one rule it breaks, said in a sentence of its own.
TEST_F(AppConfigFileTest, FileShapeTable) {
  const std::string minimal = configJSON("https://gw.example.com", kGoodToken);
  const auto padded = [&](std::size_t size) { return minimal + std::string(size - minimal.size(), ' '); };
  const auto refusal = [&]() -> std::optional<AppConfigRefusal> {
    const auto outcome = AppConfig::examine(file, AppConfig::kMaximumBytes);
    if (const auto* refused = std::get_if<AppConfigRefusal>(&outcome)) return *refused;
    return std::nullopt;
  };

  write(padded(65'536));
  EXPECT_TRUE(load().has_value()) << "65,536 bytes is within the bound";
  write(padded(65'537));
  EXPECT_EQ(refusal(), AppConfigRefusal::tooLarge) << "65,537 bytes is refused though it is valid JSON";

  write(minimal, 0644);
  EXPECT_EQ(refusal(), AppConfigRefusal::notPrivate) << "mode 0644";
  write(minimal, 0600);
  ASSERT_TRUE(load().has_value());

  const fs::path link = file.parent_path() / "second-link.json";
  fs::create_hard_link(file, link);
  EXPECT_EQ(refusal(), AppConfigRefusal::linked) << "a second hard link";
  fs::remove(link);
  ASSERT_TRUE(load().has_value());

  const fs::path real = home.path() / "elsewhere.json";
  fs::rename(file, real);
  fs::create_symlink(real, file);
  EXPECT_EQ(refusal(), AppConfigRefusal::symbolicLink) << "reached through a symbolic link";
  fs::remove(file);
  EXPECT_EQ(refusal(), AppConfigRefusal::missing) << "missing";
  fs::create_directory(file);
  EXPECT_EQ(refusal(), AppConfigRefusal::notRegularFile) << "a folder";
  fs::remove(file);

  std::set<std::string_view> sentences;
  for (const AppConfigRefusal each :
       {AppConfigRefusal::missing, AppConfigRefusal::tooLarge, AppConfigRefusal::notRegularFile,
        AppConfigRefusal::symbolicLink, AppConfigRefusal::notOwned, AppConfigRefusal::linked,
        AppConfigRefusal::notPrivate, AppConfigRefusal::unreadable}) {
    EXPECT_TRUE(sentences.insert(describe(each)).second) << describe(each);
  }
}

TEST_F(AppConfigFileTest, MinimalFileLoadsWithOptionalsAbsent) {
  write(configJSON("https://gw.example.com/base", kGoodToken, R"(,"language":null,"future_key":[1,2])"));
  const auto config = load();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->gatewayURL, "https://gw.example.com/base");
  EXPECT_TRUE(config->token == kGoodToken);
  EXPECT_EQ(config->gatewayBaseURL(), "https://gw.example.com/base");
  EXPECT_FALSE(config->language.has_value());
  EXPECT_FALSE(config->dictionary.has_value());
  EXPECT_FALSE(config->allowRemotePersonalContextEgress.has_value());
  EXPECT_FALSE(config->dictationKey.has_value());
  EXPECT_FALSE(config->speechServiceHost().has_value());
}

TEST_F(AppConfigFileTest, EveryFieldIsReadUnchanged) {
  write(configJSON("http://127.0.0.1:9000", kGoodToken,
                   R"(,"language":" zh ","dictionary":[" Roridud","词"],"allow_remote_personal_context_egress":true,)"
                   R"("dictation_key":"Control_R")"));
  const auto config = load();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->language, " zh ");
  EXPECT_EQ(config->dictionary, (std::vector<std::string>{" Roridud", "词"}));
  EXPECT_EQ(config->allowRemotePersonalContextEgress, true);
  EXPECT_EQ(config->dictationKey, "Control_R");
}

TEST(AppConfigDecodeTest, FieldRulesTable) {
  const auto words = [](std::size_t count, std::size_t size) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + std::string(size, 'w') + "\"";
    return list + "]";
  };
  std::string elevenHan;
  for (int i = 0; i < 11; ++i) elevenHan += "语";  // 33 bytes
  struct Case {
    const char* name;
    std::string extra;
    std::optional<AppConfigRefusal> refusal;
  };
  const Case cases[] = {
      {"language of 32 bytes", R"(,"language":")" + std::string(32, 'l') + "\"", std::nullopt},
      {"language of 33 bytes", R"(,"language":")" + std::string(33, 'l') + "\"", AppConfigRefusal::language},
      {"language of 11 characters, 33 bytes", R"(,"language":")" + elevenHan + "\"", AppConfigRefusal::language},
      {"empty dictionary", R"(,"dictionary":[])", std::nullopt},
      {"512 entries", R"(,"dictionary":)" + words(512, 1), std::nullopt},
      {"513 entries", R"(,"dictionary":)" + words(513, 1), AppConfigRefusal::dictionary},
      {"entry of 256 bytes", R"(,"dictionary":)" + words(1, 256), std::nullopt},
      {"entry of 257 bytes", R"(,"dictionary":)" + words(1, 257), AppConfigRefusal::dictionary},
      {"empty entry", R"(,"dictionary":["a",""])", AppConfigRefusal::dictionary},
      {"dictionary of numbers", R"(,"dictionary":[1])", AppConfigRefusal::malformed},
      {"egress as a string", R"(,"allow_remote_personal_context_egress":"true")", AppConfigRefusal::malformed},
      {"egress as a number", R"(,"allow_remote_personal_context_egress":1)", AppConfigRefusal::malformed},
      {"dictation key F13", R"(,"dictation_key":"F13")", std::nullopt},
      {"dictation key with a space", R"(,"dictation_key":"Control R")", AppConfigRefusal::dictationKey},
      {"empty dictation key", R"(,"dictation_key":"")", AppConfigRefusal::dictationKey},
      {"text-to-speech URL", R"(,"tts_url":"https://tts.example.com")", std::nullopt},
      {"null text-to-speech URL", R"(,"tts_url":null)", std::nullopt},
      {"plain text-to-speech URL", R"(,"tts_url":"http://127.0.0.1:8080")", AppConfigRefusal::ttsURL},
      {"text-to-speech URL as a number", R"(,"tts_url":443)", AppConfigRefusal::malformed},
      {"Codex path", R"(,"codex_path":"/opt/codex/bin/codex")", std::nullopt},
      {"Codex path as a number", R"(,"codex_path":1)", AppConfigRefusal::malformed},
  };
  for (const Case& c : cases) {
    const std::string document = configJSON("https://gw.example.com", kGoodToken, c.extra);
    const auto outcome = AppConfig::decode(asBytes(document));
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<AppConfigRefusal>(outcome)) << c.name;
      EXPECT_EQ(std::get<AppConfigRefusal>(outcome), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<AppConfig>(outcome)) << c.name;
    }
  }
  const auto withCodex = AppConfig::decode(asBytes(configJSON("https://gw.example.com", kGoodToken,
                                                                R"(,"codex_path":"/opt/codex/bin/codex")")));
  ASSERT_TRUE(std::holds_alternative<AppConfig>(withCodex));
  EXPECT_EQ(std::get<AppConfig>(withCodex).codexPath, "/opt/codex/bin/codex");
}

TEST(AppConfigDecodeTest, DocumentsThatGiveNoConfiguration) {
  struct Case {
    const char* name;
    std::string document;
    AppConfigRefusal refusal;
  };
  const Case cases[] = {
      {"not JSON", "gateway_url=https://gw", AppConfigRefusal::malformed},
      {"an array", "[]", AppConfigRefusal::malformed},
      {"no token", R"({"gateway_url":"https://gw.example.com"})", AppConfigRefusal::malformed},
      {"null token", R"({"gateway_url":"https://gw.example.com","token":null})", AppConfigRefusal::malformed},
      {"numeric token", R"({"gateway_url":"https://gw.example.com","token":12345678901234567890})",
       AppConfigRefusal::malformed},
      {"valid URL, invalid token", configJSON("https://gw.example.com", "short"), AppConfigRefusal::token},
      {"invalid URL, valid token", configJSON("http://gw.example.com", kGoodToken), AppConfigRefusal::gatewayURL},
  };
  for (const Case& c : cases) {
    const auto outcome = AppConfig::decode(asBytes(c.document));
    ASSERT_TRUE(std::holds_alternative<AppConfigRefusal>(outcome)) << c.name;
    EXPECT_EQ(std::get<AppConfigRefusal>(outcome), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace roridud
