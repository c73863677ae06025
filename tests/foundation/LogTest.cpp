#include "foundation/Log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "foundation/LogRedactor.hpp"
#include "foundation/SecureLocalFileTestSupport.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// In a re-executed child: send standard error to RORIDUD_LOG_CHILD_STDERR and log the test messages.
const bool kLogChildRan = [] {
  const char* stderrPath = childAction("RORIDUD_LOG_CHILD_STDERR");
  if (stderrPath == nullptr) return false;
  const int captured = ::open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(captured, STDERR_FILENO);
  Log::write(" \t\r\n ");
  Log::write("session 1234abcd started");
  Log::write("opened /home/alice/notes.txt\tnow");
  ::_exit(0);
}();

struct RedactionCase {
  std::string message;
  std::string expected;
};

TEST(LogRedactionTest, EveryRuleRedactsItsExample) {
  const std::vector<RedactionCase> cases = {
      {"切换（前台：Safari 浏览器）完成", "切换（前台应用已省略）完成"},
      {"sent prompt: tell me everything", "sent content [redacted]"},
      {"Transcript=hello there", "content [redacted]"},
      {"纠错 第3段: 把他改成她", "纠错 第3段: [content redacted]"},
      {"编辑回读：原文内容", "编辑回读: [content redacted]"},
      {"cwd=/Users/someone/project", "cwd [redacted]"},
      {"working_directory: \"/a b/c\" next", "cwd [redacted] next"},
      {"provider_session_id=abc-123 ok", "session [redacted] ok"},
      {"session 1234abcd started", "session [redacted] started"},
      {"id 3f2504e0-4f89-41d3-9a0c-0305e82c3301 done", "id [redacted-id] done"},
      {"Authorization Bearer abc.def", "Authorization credential [redacted]"},
      {"key sk-abcdefgh12345 used", "key credential [redacted] used"},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.c2lnbmF0dXJl x", "jwt credential [redacted] x"},
      {"password=hunter2, next", "credential [redacted], next"},
      {"GET https://h.example/a?key=abc&x=1", "GET https://h.example/a?key=[redacted]&x=1"},
      // The credential-field rule comes first and takes the rest of a token parameter's query.
      {"GET https://h.example/a?token=abc&x=1", "GET https://h.example/a?credential [redacted]"},
      {"opened ~/Documents/notes.txt now", "opened [path redacted] now"},
      {"opened /home/alice/notes.txt now", "opened [path redacted] now"},
      {"read /root/.ssh/id_ed25519", "read [path redacted]"},
      {"moved /tmp/x.wav", "moved [path redacted]"},
      {"file=/etc/roridud.conf", "file=[path redacted]"},
      {"(/var/log/x)", "([path redacted])"},
      {"upstream: connection reset by peer", "upstream_failure"},
      {"请求上游：超时", "请求upstream_failure"},
      {"网关报错 [502]: bad gateway", "error [details redacted]"},
      {"request error: boom", "request error [details redacted]"},
      {"上传失败：磁盘已满", "上传失败 [details redacted]"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(Log::redact(message), expected) << message;
}

TEST(LogRedactionTest, EveryStandardRuleCompiles) {
  for (const LogRedactionRule& rule : LogRedactor::standardRules()) {
    EXPECT_NO_THROW(Regex{rule.pattern}) << rule.pattern;
  }
  EXPECT_TRUE(LogRedactor::standard().valid());
}

TEST(LogRedactionTest, ARuleThatFailsToCompileWithholdsEveryLine) {
  const std::array rules = {LogRedactionRule{"fine", "ok"}, LogRedactionRule{"(unclosed", "x"}};
  const LogRedactor broken(rules);
  EXPECT_FALSE(broken.valid());
  EXPECT_EQ(broken.redact("password=hunter2"), LogRedactor::kUnavailableLine);
}

TEST(LogRedactionTest, WhitespaceControlsAndLength) {
  EXPECT_EQ(Log::redact("  a\tb\n c   d\x01\x7f e  "), "a b c d e");
  EXPECT_EQ(Log::redact(" \t\r\n\x02 "), "");
  const std::string thousand(1000, 'x');
  EXPECT_EQ(Log::redact(thousand), std::string(768, 'x'));
  // Characters, not bytes: e + combining acute is one character.
  std::string accents;
  for (int i = 0; i < 800; ++i) accents += "e\xCC\x81";
  const std::string cut = Log::redact(accents);
  EXPECT_EQ(text::graphemeCount(cut), 768u);
  EXPECT_EQ(cut.size(), 768u * 3);
}

// Attacker-style lines: whatever the shape, none of the secret text may reach the log.
TEST(LogRedactionTest, NoSecretSurvivesInAnyShape) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7s3Kpq9Zsecret\nZmFrZWtleWJvZHk=\n"
                          "-----END RSA PRIVATE KEY-----";
  const struct {
    std::string line;
    std::vector<std::string> secrets;
  } cases[] = {
      // Control characters and invisible marks inside a key or between a scheme and its value.
      {"Bearer\x01tok3nS3cretValue", {"tok3nS3cretValue"}},
      {"token\x01=s3cretValue1", {"s3cretValue1"}},
      {"pass\xE2\x80\x8Bword=hunter2XY", {"hunter2XY"}},
      {"token=\xFF\xFEs3cretBytes", {"s3cretBytes", "\xFF"}},
      // JSON-quoted keys, prefixed keys, values cut at the closing quote, escaped quotes inside.
      {R"({"password": "hunter2, really", "user": "bob"})", {"hunter2", "really"}},
      {R"({"token":"abc\"def;ghi","n":1})", {"abc", "def", "ghi"}},
      {R"(body={\"access_token\":\"ya29Secret\"})", {"ya29Secret"}},
      {"refresh_token=rt-Secret-1 next", {"rt-Secret-1"}},
      {"client_secret: cs_Secret_2", {"cs_Secret_2"}},
      {"secret_key='sk live 3'", {"sk live 3"}},
      {"api-key = AK_Secret_4; ok", {"AK_Secret_4"}},
      // URL user info, Basic and Digest authorization.
      {"connecting to https://alice:pa55@word@gateway.example/v1", {"alice", "pa55", "word@"}},
      {"proxy=http://bob:Hunter2@10.0.0.1:8080", {"bob", "Hunter2"}},
      {"Authorization: Basic YWxpY2U6c2VjcmV0", {"YWxpY2U6c2VjcmV0"}},
      {R"(Authorization: Digest username="alice", realm="r", response="6629fae49393a05397450978507c4ef1")",
       {"alice", "6629fae49393a05397450978507c4ef1"}},
      // What the spoken-text safety policy recognises: published tokens, key identifiers, JWTs, private keys.
      {"using ghp_AbCdEfGh12345678 for git", {"ghp_AbCdEfGh12345678"}},
      {"slack xoxb-1234-5678-abcdEFGH ready", {"xoxb-1234-5678-abcdEFGH"}},
      {"aws AKIAIOSFODNN7EXAMPLE loaded", {"AKIAIOSFODNN7EXAMPLE"}},
      {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
       {"SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c", "eyJzdWIiOiIxMjM0NTY3ODkwIn0"}},
      {"key loaded: " + pem + " done", {"MIIEpAIBAAKCAQEA7s3Kpq9Zsecret", "ZmFrZWtleWJvZHk="}},
      {"truncated -----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"}},
      // Home paths in quotes, after "file://", after punctuation, and "\/"-escaped.
      {R"(opened "/home/alice/secret-plans.txt")", {"alice", "secret-plans"}},
      {"url file:///home/alice/notes.md", {"alice", "notes.md"}},
      {"files:/home/alice/a.txt,/Users/bob/b.txt", {"alice", "a.txt", "bob", "b.txt"}},
      {R"({"path":"\/home\/alice\/.ssh\/id_ed25519"})", {"alice", "id_ed25519"}},
      {"['~/Documents/diary.txt']", {"Documents", "diary"}},
  };
  for (const auto& c : cases) {
    const std::string redacted = Log::redact(c.line);
    EXPECT_NE(redacted, LogRedactor::kUnavailableLine) << c.line;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(redacted.find(secret), std::string::npos) << "\"" << secret << "\" survives in: " << redacted;
    }
    for (const char byte : redacted) {
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_TRUE(value >= 32 && value != 127) << "a control byte survives in: " << redacted;
    }
    EXPECT_TRUE(text::isValidUtf8(redacted)) << redacted;
  }
}

// ICU gives up on a match over a run of a million spaces; the run is collapsed before any rule meets it.
TEST(LogRedactionTest, AMillionSpacesDoNotWithholdTheLine) {
  const std::string line = "token=" + std::string(1'000'000, ' ') + "s3cret and " + std::string(1'000'000, '\t') + "end";
  const std::string redacted = Log::redact(line);
  EXPECT_EQ(redacted, "credential [redacted]");
  EXPECT_EQ(Log::redact("start" + std::string(1'000'000, ' ') + "end"), "start end");
}

class LogProcessTest : public ::testing::Test {
 protected:
  std::string runChild(bool qaMode) {
    std::map<std::string, std::string> environment = {
        {"HOME", home.path().string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"RORIDUD_LOG_CHILD_STDERR", (home.path() / "stderr.txt").string()},
    };
    if (qaMode) environment["RORIDUD_SYNTHETIC_QA"] = "";
    const ChildEnding ending = runReexecutedChild(environment);
    EXPECT_TRUE(ending.exited && ending.status == 0);
    return contentOf(home.path() / "stderr.txt");
  }

  TemporaryDirectory home;
  const fs::path logFile = home.path() / "state" / "roridud" / "logs" / "Roridud.log";
};

TEST_F(LogProcessTest, NormalModeWritesRedactedStampedLines) {
  const std::string systemLog = runChild(false);
  EXPECT_EQ(systemLog, "Roridud: session [redacted] started\nRoridud: opened [path redacted] now\n");
  EXPECT_EQ(modeOf(logFile), 0600u);
  EXPECT_EQ(modeOf(logFile.parent_path()), 0700u);
  const Regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ session \[redacted\] started\n)"
                   R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ opened \[path redacted\] now\n)");
  EXPECT_TRUE(line.matchesEntirely(contentOf(logFile))) << contentOf(logFile);
}

TEST_F(LogProcessTest, QAModeWritesOnlyTheSystemLog) {
  EXPECT_EQ(runChild(true), "Roridud: session [redacted] started\nRoridud: opened [path redacted] now\n");
  EXPECT_FALSE(fs::exists(logFile.parent_path()));
}

}  // namespace
}  // namespace roridud
