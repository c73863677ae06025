#include "foundation/Log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/SensitiveDataFilter.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "foundation/LogRedactor.hpp"
#include "foundation/SecureLocalFileTestSupport.hpp"
#include "platform/AudioCaptureBackendStartError.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

constexpr int kLinesBesideThePreparation = 200;

// In a re-executed child: send standard error to RORIDUD_LOG_CHILD_STDERR and log the test messages.
const bool kLogChildRan = [] {
  const char* stderrPath = childAction("RORIDUD_LOG_CHILD_STDERR");
  if (stderrPath == nullptr) return false;
  const int captured = ::open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(captured, STDERR_FILENO);
  // Prepared beside, as the launch does: that writes nothing itself, and the lines written while the rules
  // compile (these, from two threads) come out redacted and in each writer's order once they are ready.
  std::jthread preparing = Log::prepareBeside();
  Log::write(" \t\r\n ");
  Log::write("session 1234abcd started");
  std::thread([] {
    for (int line = 0; line < kLinesBesideThePreparation; ++line) Log::write("beside " + std::to_string(line));
  }).join();
  Log::write("opened /home/alice/notes.txt\tnow");
  preparing.join();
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
      // An unquoted value runs to the end of the line: a secret may hold a comma or a semicolon.
      {"password=hunter2, next", "credential [redacted]"},
      {"GET https://h.example/a?key=abc&x=1", "GET https://h.example/a?key=[redacted]&x=1"},
      {"GET https://h.example/a?token=abc&x=1", "GET https://h.example/a?token=[redacted]&x=1"},
      {"opened ~/Documents/notes.txt now", "opened [path redacted] now"},
      {"opened /home/alice/notes.txt now", "opened [path redacted] now"},
      {"read /root/.ssh/id_ed25519", "read [path redacted]"},
      {"moved /tmp/x.wav", "moved [path redacted]"},
      {"file=/etc/roridud.conf", "file=[path redacted]"},
      {"(/var/log/x)", "([path redacted])"},
      {"upstream: connection reset by peer", "upstream_failure"},
      {"请求上游：超时", "请求upstream_failure"},
      {"音频帧属于已被取代的 turn，已丢弃（seq 3）", "音频帧属于已被取代的 turn，已丢弃（seq 3）"},
      // A failure's free text goes; its status code stays.
      {"网关报错 [502]: bad gateway", "error [details redacted] (502)"},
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

// A rule's needs are asked of the line as the earlier rules left it, in any case; a rule given its beginnings is
// tried at each of them, also behind characters whose case fold is longer, and never elsewhere.
TEST(LogRedactionTest, RulesNeedTheirWordsInTheLineAsItIsNow) {
  const std::array rules = {
      LogRedactionRule{"marker", "Key=1"},
      LogRedactionRule{R"((?i)\bkey=\S+)", "[k]", false, {"key", "="}, "key"},
      LogRedactionRule{"(?i)z+", "[z]", false, {"zz"}},
  };
  const LogRedactor redactor(rules);
  ASSERT_TRUE(redactor.valid());
  EXPECT_EQ(redactor.redact("a marker b KEY=2 Stra\u00DFe \u0130 key=3 z"), "a [k] b [k] Stra\u00DFe \u0130 [k] z");
  EXPECT_EQ(redactor.redact("monkey=4 ZZ"), "monkey=4 [z]");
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
  // The rules read a bounded prefix of a long line; a word cut there is dropped whole, so no piece of a secret
  // that the rules would recognise only whole (a UUID, a JWT) is kept.
  std::string longLine;
  while (longLine.size() < 20'000) longLine += "word ";
  const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  for (std::size_t at = 8 * 1024 - 30; at < 8 * 1024 + 5; ++at) {
    std::string line = std::string(at, 'a') + " " + uuid + " tail";
    EXPECT_EQ(Log::redact(line).find("3f2504e0"), std::string::npos) << at;
  }
  EXPECT_EQ(Log::redact(std::string(20'000, 'k')), "[redacted]");
  EXPECT_EQ(text::graphemeCount(Log::redact(longLine)), 768u);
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
      // Content members JSON-quoted, and content introduced in prose.
      {R"({"transcript": "meet me at noon", "n": 2})", {"meet me", "noon"}},
      {R"(frame {\"prompt\":\"delete the repo\"})", {"delete the repo"}},
      {"the transcript was: call my bank about the loan", {"bank", "loan"}},
      {"dictated text reads buy more milk", {"milk"}},
      {"识别结果：明天去医院", {"医院"}},
      // An ill-formed byte or an invisible character next to a key or a scheme.
      {"token\xFF=s3cretA1", {"s3cretA1"}},
      {"pass\xE2\x80\x8Cword: hunter2", {"hunter2"}},
      {"pass\xCD\x8Fword=hunter3", {"hunter3"}},  // U+034F, default-ignorable but no format character
      {"Bear\xEF\xB8\x8F" "er abcSecret9", {"abcSecret9"}},
      {"https\xFF://alice:pw0rd@host.example/x", {"alice", "pw0rd"}},
      // Unquoted values holding a separator.
      {"password=abc;def,ghi jkl", {"abc", "def", "ghi", "jkl"}},
      // JSON Web Tokens of every outward form.
      {"jwt eyJhbGciOiJIUzI1NiJ9.e30.ZmFrZXNpZw", {"e30", "ZmFrZXNpZw"}},
      {"jwt eyJhbGciOiJIUzI1NiJ9%2EeyJzdWIiOiIxIn0%2Esig+/abc==", {"eyJzdWIiOiIxIn0", "sig+/abc"}},
      {"jwt eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dGhp+cy/9zaWc=", {"dGhp+cy/9zaWc="}},
      // Short, full-width and percent-encoded keys and separators.
      {"login pw=Tr0ub4dor", {"Tr0ub4dor"}},
      {"pwd: letmein99", {"letmein99"}},
      {"pin=4821 accepted", {"4821"}},
      {"ｐａｓｓｗｏｒｄ＝hunter4", {"hunter4"}},
      {"password：hunter5", {"hunter5"}},
      {"pass%77ord%3Dhunter6", {"hunter6"}},
      {"token%253Ddouble-encoded-7", {"double-encoded-7"}},
      // OAuth-style query and fragment parameters.
      {"callback https://app.example/cb?code=SplxlOBeZQQYbYS6WxSbIA&state=xyzABC", {"SplxlOBeZQQYbYS6WxSbIA", "xyzABC"}},
      {"redirect https://app.example/#access_token=2YotnFZFEjr1zCsicMWpAA&expires_in=3600", {"2YotnFZFEjr1zCsicMWpAA"}},
      {"GET /v1?client_secret=cs-Secret8&X-Amz-Signature=abcdef0123", {"cs-Secret8", "abcdef0123"}},
      // E-mail addresses.
      {"invite sent to alice.smith+work@example.co.uk today", {"alice.smith", "example.co.uk"}},
      // Identifiers in other UUID forms.
      {"id 01890A5D-AC96-774B-BCCE-B302099A8057 done", {"01890A5D", "B302099A8057"}},
      {"id {3f2504e0-4f89-11d3-9a0c-0305e82c3301}", {"3f2504e0", "0305e82c3301"}},
      {"id urn:uuid:3f2504e04f8911d39a0c0305e82c3301", {"3f2504e0"}},
      // Paths with spaces or percent-escapes.
      {"opened /home/alice/My Documents/secret plans.txt now", {"alice", "Documents", "secret plans", "plans.txt"}},
      {R"(saved "/Users/bob/Tax Returns/2024 return.pdf")", {"bob", "Tax Returns", "return.pdf"}},
      {"url file://%2Fhome%2Falice%2Fdiary.md", {"alice", "diary"}},
      // A file name with spaces after the home folder, an address written out, content behind an arrow or
      // under a field name of its own.
      {"opened /home/alice/My Secret Plans.txt now", {"alice", "Secret", "Plans"}},
      {"reply to alice(at)example(dot)com", {"alice", "example"}},
      {"mail bob [at] corp [dot] example", {"bob", "corp"}},
      {"transcript -> meet me at noon", {"meet", "noon"}},
      {"final_text=meet me at noon", {"meet", "noon"}},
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

// Credential lines in the shapes that used to leak: the log cuts each of them, and the speech gate's detector
// calls each a credential, since both ask the one detector.
TEST(LogRedactionTest, CredentialsTheSpeechGateKnowsLeaveNoTraceInTheLog) {
  const struct {
    std::string line;
    std::string secret;
  } cases[] = {
      {"Authorization: Bearer\u200Btok3nS3cretValue", "tok3nS3cretValue"},
      {"Authorization: Bearer%20tok3nS3cretValue", "tok3nS3cretValue"},
      {"Bearer\xFFtok3nS3cretValue", "tok3nS3cretValue"},
      {"key sk\u2010abcdefgh12345678 loaded", "abcdefgh12345678"},
      {"session-id=s3ssionValue9", "s3ssionValue9"},
      {"session: s3ssionValue9", "s3ssionValue9"},
      {"密码：hunter2xyz", "hunter2xyz"},
      {"令牌=tok3nXYZ", "tok3nXYZ"},
      {"用户的密码是 hunter2xyz，请勿外传", "hunter2xyz"},
      {"Authorization: Token tok3nXYZ", "tok3nXYZ"},
      {"Authorization: ApiKey key3XYZ", "key3XYZ"},
      {"Cookie: PHPSESSID=phpS3cret; theme=dark", "phpS3cret"},
      {"Cookie: theme=dark; prefs=abcS3cret", "abcS3cret"},
      {"PHPSESSID=phpS3cret", "phpS3cret"},
      {"_gh_sess=ghS3cret", "ghS3cret"},
      {"Passwort: geheim123", "geheim123"},
      {"contraseña: secreto123", "secreto123"},
      {"pass word = hunter2xyz", "hunter2xyz"},
      {"Authorization: Bearer+abcdef123456", "abcdef123456"},
      {"Authorization: Negotiate YIIGhgYGKwYBBQUCoIIG", "YIIGhgYGKwYBBQUCoIIG"},
      {"Authorization: Bot MTk4NjIyNDgzNDcxOTI1MjQ4", "MTk4NjIyNDgzNDcxOTI1MjQ4"},
      {"密碼：hunter2xyz", "hunter2xyz"},
      {"验证码 482913 错误", "482913"},
  };
  for (const auto& c : cases) {
    const std::string redacted = Log::redact(c.line);
    EXPECT_EQ(redacted.find(c.secret), std::string::npos) << "\"" << c.secret << "\" survives in: " << redacted;
    EXPECT_TRUE(SensitiveDataFilter::containsCredential(c.line)) << c.line;
  }
}

// The detector's shared table: no credential of it survives in a line, and a sentence that only comes near one
// keeps every word.
TEST(LogRedactionTest, NoCredentialOfTheSharedTableSurvives) {
  for (const test::SensitiveShape& shape : test::kSensitiveShapes) {
    if (shape.kind != test::SensitiveShapeKind::credential) continue;
    const std::string redacted = Log::redact("request failed: " + std::string(shape.text) + " (retrying)");
    EXPECT_EQ(redacted.find(shape.secret), std::string::npos) << shape.text << " -> " << redacted;
  }
  for (const std::string_view sentence : test::kOrdinarySentences) EXPECT_EQ(Log::redact(sentence), sentence);
}

// Ordinary operator lines keep every word: nothing in them is a credential, a path or content.
TEST(LogRedactionTest, OrdinaryLinesKeepTheirWords) {
  for (const std::string line : {
           "The exact session dispatch was rejected",
           "session interaction answered",
           "Bearer bonds were popular in the past.",
           "dictation finished in 812 ms, 14 words",
           "possession of the microphone moved to dictation",
           "password prompt shown; keychain item found",
           "token refresh scheduled for the gateway",
           "the bearers of both queues drained",
           "音频帧属于已被取代的 turn，已丢弃（seq 3）",
           "已写入 3 条记录，耗时 12 ms",
       }) {
    EXPECT_EQ(Log::redact(line), line);
  }
}

// A value the program names itself stays as it is, where the same text unnamed, or marked by anyone without the
// process's own number, is redacted as before; the rules still take what lies around it.
TEST(LogRedactionTest, OnlyWhatTheProgramNamesPassesTheRules) {
  const std::string folder = "/home/ana/plans";
  const std::pair<std::string, std::string> named[] = {
      {"请运行 chmod go-w " + Log::named(folder) + "；" + Log::named(folder) + " 是你的",
       "请运行 chmod go-w " + folder + "；" + folder + " 是你的"},
      {Log::named("/tmp/a\nb") + " token=hunter2", "/tmp/a b credential [redacted]"},
      {"error: " + Log::named(folder), "error [details redacted]"},
  };
  for (const auto& [line, kept] : named) EXPECT_EQ(Log::redact(line), kept) << kept;

  const std::string opened = Log::named("");
  const std::string number = opened.substr(3, (opened.size() - 12) / 2);
  ASSERT_EQ(opened, "\uE000" + number + "\uE001\uE000" + number + "\uE002");
  const std::string otherNumber(number.size(), number[0] == '0' ? '1' : '0');
  const std::pair<const char*, std::string> refused[] = {
      {"unnamed", folder},
      {"another number", "\uE000" + otherNumber + "\uE001" + folder + "\uE000" + otherNumber + "\uE002"},
      {"opened, never closed", "\uE000" + number + "\uE001" + folder},
      {"a placeholder written out", "\uE0030\uE003 " + Log::named(folder)},
  };
  for (const auto& [name, value] : refused) {
    const std::string kept = Log::redact("请运行 chmod go-w " + value);
    EXPECT_EQ(kept.find("/home/ana"), kept.rfind("/home/ana")) << name << ": " << kept;
    if (std::string_view(name) != "a placeholder written out") {
      EXPECT_EQ(kept.find("/home/ana"), std::string::npos) << name << ": " << kept;
    }
  }
}

// Every failure line keeps what tells an operator why it failed, taken only from a closed list (the program's
// own error names, errno names, HTTP statuses), and loses its free text: no word or number of the message
// stays only because of its shape.
TEST(LogRedactionTest, FailureLinesKeepTheirReasonAndLoseTheirSecrets) {
  const struct {
    std::string line;
    std::vector<std::string> kept;
    std::vector<std::string> lost;
  } cases[] = {
      // The gateway client.
      {"网关报错 [500]: upstream said Internal Server Error for token hunter2", {"500"}, {"hunter2", "Internal"}},
      {"转写失败 HttpTransportError.timedOut after 20.5 s (4096 bytes sent) for alice@example.com",
       {"HttpTransportError.timedOut"},
       {"alice", "example.com", "4096", "20.5"}},
      {"upstream: 503 from https://bob:pa55w0rd@gw.example/v1 session-key=zz", {"503"}, {"bob", "pa55w0rd", "zz"}},
      {"网关 WS 断开：cannotConnect ECONNREFUSED my secret transcript", {"cannotConnect", "ECONNREFUSED"},
       {"secret", "transcript"}},
      // The audio engine.
      {"听写麦克风准备失败：connectionLost (code -9806) while user said meet at the bank", {"connectionLost"},
       {"bank", "meet", "9806"}},
      {"停止播放器失败且未签发 mute receipt（timedOut after 500 ms）", {"timedOut", "500 ms"}, {}},
      {"麦克风候选启动未稳定（attempt=2, reason=EBUSY, error: device /home/alice/dev busy）", {"EBUSY"},
       {"alice"}},
      // The delivery lane.
      {"粘贴失败：ETIMEDOUT after 400 ms, clipboard held 12 KB of text: dear Bob my PIN is 4821", {"ETIMEDOUT"},
       {"Bob", "4821", "400"}},
      {"direct insertion error: notEditable status=409 text=hello world", {"409"}, {"hello", "notEditable"}},
      // Secrets shaped like the facts that used to be kept: camelCase words, codes, numbers of three digits
      // that are no HTTP status, error names glued to more letters.
      {"error: wrong passphrase correctHorseBattery", {}, {"correctHorseBattery"}},
      {"登录失败：口令 hunterTwoSecret 不正确", {}, {"hunterTwoSecret"}},
      {"upstream: verification code 482913 rejected", {}, {"482913"}},
      {"error: one-time code 739 and EBUSYX1 and timedOutSecret", {}, {"739", "EBUSYX1", "timedOutSecret"}},
      // Words joined by underscores are kept only when they are a microphone start's step code.
      {"登录失败：口令 correct_horse_battery 不正确", {}, {"correct_horse_battery"}},
      {"听写麦克风准备失败：backend(stream_failed_for_alice)", {}, {"alice"}},
  };
  for (const auto& c : cases) {
    const std::string redacted = Log::redact(c.line);
    for (const std::string& fact : c.kept) {
      EXPECT_NE(redacted.find(fact), std::string::npos) << "\"" << fact << "\" lost in: " << redacted;
    }
    for (const std::string& secret : c.lost) {
      EXPECT_EQ(redacted.find(secret), std::string::npos) << "\"" << secret << "\" survives in: " << redacted;
    }
  }
}

// A refused microphone start names the step that failed by its code, which holds nothing of the user's: every code
// a start may report survives the failure rule and the credential detector, beside a detail that does not.
TEST(LogRedactionTest, ARefusedMicrophoneStartKeepsTheCodeOfTheStepThatFailed) {
  for (const std::string_view code : kCaptureStartFailureCodes) {
    const std::string line =
        "听写麦克风准备失败：backend(" + std::string(code) + ") on source /home/alice/mic for alice@example.com";
    const std::string redacted = Log::redact(line);
    EXPECT_NE(redacted.find(code), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find("alice"), std::string::npos) << redacted;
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

// The child's lines as they should come out, each behind `prefix`.
std::string childLines(const std::string& prefix) {
  std::string lines = prefix + "session [redacted] started\n";
  for (int line = 0; line < kLinesBesideThePreparation; ++line) lines += prefix + "beside " + std::to_string(line) + "\n";
  return lines + prefix + "opened [path redacted] now\n";
}

TEST_F(LogProcessTest, NormalModeWritesRedactedStampedLines) {
  const std::string systemLog = runChild(false);
  EXPECT_EQ(systemLog, childLines("Roridud: "));
  EXPECT_EQ(modeOf(logFile), 0600u);
  EXPECT_EQ(modeOf(logFile.parent_path()), 0700u);
  // Every line behind its stamp.
  const Regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  std::istringstream file(contentOf(logFile));
  std::string unstamped;
  for (std::string line; std::getline(file, line);) {
    ASSERT_TRUE(line.size() > 21 && stamp.matchesEntirely(line.substr(0, 21))) << line;
    unstamped += line.substr(21) + "\n";
  }
  EXPECT_EQ(unstamped, childLines(""));
}

TEST_F(LogProcessTest, QAModeWritesOnlyTheSystemLog) {
  EXPECT_EQ(runChild(true), childLines("Roridud: "));
  EXPECT_FALSE(fs::exists(logFile.parent_path()));
}

}  // namespace
}  // namespace roridud
