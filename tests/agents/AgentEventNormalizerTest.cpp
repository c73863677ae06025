/*
 * Feeds single JSON lines to the event normalizer and checks the event kind and the spoken detail
 * that come out, or that no event comes out. Both helpers serve all the tests: parsed() passes a
 * line to the normalizer with the fixed language policy that languages() holds. The table covers
 * how a kind is chosen and where its detail comes from, and the later tests cover the length
 * limits on the detail and on the line itself. No test depends on another, and the policy is the
 * one object they share.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/provider/AgentEventNormalizer.hpp"
#include "base/Text.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {
namespace {

// Both notices are compared in full, since they replace the whole detail and not just the secret
// part of it. The policy below answers "en" for both, so the Chinese row shows that the text of
// the message itself decides the language.
constexpr std::string_view englishNotice = "Sensitive or executable details are available only on the secure text surface.";
constexpr std::string_view chineseNotice = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";

// The policy is static because parsed() passes on a reference to it. Its callback gives "en"
// whatever it is asked, so results don't vary with the machine.
const SpeechLanguagePolicy& languages() {
  static const SpeechLanguagePolicy policy([](std::string_view) -> std::optional<std::string> { return "en"; });
  return policy;
}

std::optional<AgentEvent> parsed(std::string_view line, AgentSource source = AgentSource::claude) {
  return AgentEventNormalizer::parse(line, source, languages());
}

using K = AgentEventKind;

// One row per rule of the kind table, and the edges between rows.
TEST(AgentEventNormalizerTest, KindTable) {
  struct Row {
    std::string line;
    std::optional<AgentEvent> expected;
  };
  // A summary line of fewer than four ASCII words is not one (the voice summary contract's rule).
  const std::string summaryText = R"(Done.\nRORIDUD_VOICE_SUMMARY: All the tests pass now\nbye)";
  // Order between rules shows where a line fits two of them: "approval.error" is an approval and
  // "cancel_error" a cancellation, though both contain "error". Keys differ in how they treat a
  // wrong type: a numeric hook_event is passed over for hookEvent, but a null message or numeric
  // action ends the search and leaves the detail empty. The \n in the raw strings is a JSON
  // escape, so it becomes a line break only once parsed.
  const Row rows[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {"{}", std::nullopt},
      {R"({"type":"user"})", std::nullopt},
      {R"({"hook_event":"PermissionRequest","tool_name":"Edit"})", AgentEvent{K::approval, "Edit"}},
      {R"({"hook_event":"PermissionRequest","action":7,"tool_name":"Edit"})", AgentEvent{K::approval, ""}},
      {R"({"type":"approval.error","message":"Allow?"})", AgentEvent{K::approval, "Allow?"}},
      {R"({"hookEvent":"Notification","notification_type":"idle_prompt","message":"Waiting"})", std::nullopt},
      {R"({"notification_type":"idle_prompt","message":"Waiting"})", AgentEvent{K::question, "Waiting"}},
      {R"({"type":"elicitation","prompt":"Pick one"})", AgentEvent{K::question, "Pick one"}},
      {R"({"hook_event":7,"hookEvent":"Question","message":null,"prompt":"x"})", AgentEvent{K::question, ""}},
      {R"({"type":"system","subtype":"init"})", AgentEvent{K::started, ""}},
      {R"({"type":"thread.started"})", AgentEvent{K::started, ""}},
      {R"({"type":"codex.turn.started","message":"x"})", AgentEvent{K::started, ""}},
      {R"({"type":"thread.started.later"})", std::nullopt},
      {R"({"type":"Response.Cancelled"})", AgentEvent{K::cancelled, ""}},
      {R"({"type":"cancel_error","message":"boom"})", AgentEvent{K::cancelled, ""}},
      {R"({"type":"error","message":"boom"})", AgentEvent{K::failed, "boom"}},
      {R"({"type":"result","is_error":true,"result":"boom"})", AgentEvent{K::failed, "boom"}},
      {R"({"type":"result","is_error":"true","result":"boom"})", AgentEvent{K::completed, "boom"}},
      {R"({"type":"result","result":7})", AgentEvent{K::completed, ""}},
      {R"({"type":"result","result":")" + summaryText + R"("})", AgentEvent{K::completed, "All the tests pass now"}},
      {R"({"type":"result","result":"export API_KEY=sk_live_abcdefgh12345678"})",
       AgentEvent{K::completed, std::string(englishNotice)}},
      {R"({"type":"error","message":"密钥 password=hunter2hunter2"})", AgentEvent{K::failed, std::string(chineseNotice)}},
      {R"({"type":"turn.completed"})", AgentEvent{K::completed, ""}},
      {R"({"type":"item.completed","item":{"text":")" + summaryText + R"("}})", AgentEvent{K::progress, "All the tests pass now"}},
      {R"({"type":"item.updated","item":{"text":"no summary here"}})", AgentEvent{K::progress, ""}},
      {R"({"type":"assistant","message":{"content":[{"text":"RORIDUD_VOICE_SUMMARY: first"},{"type":"tool_use"},)"
       R"({"text":"RORIDUD_VOICE_SUMMARY: The second summary wins here"}]}})",
       AgentEvent{K::progress, "The second summary wins here"}},
      // Content that is not an array of objects holds no assistant text.
      {R"({"type":"assistant","message":{"content":[{"text":"RORIDUD_VOICE_SUMMARY: The build is green again"},)"
       R"("loose"]}})",
       AgentEvent{K::progress, ""}},
      // A summary line that gives no summary is left out of the report, never read out with its marker.
      {R"({"type":"result","result":"Done.\nRORIDUD_VOICE_SUMMARY: too short"})", AgentEvent{K::completed, "Done."}},
  };
  // EXPECT is used so that one bad row does not hide the rest, and the details are read only when
  // both sides hold an event.
  for (const auto& row : rows) {
    const auto event = parsed(row.line);
    EXPECT_EQ(event.has_value(), row.expected.has_value()) << row.line;
    if (event && row.expected) {
      EXPECT_EQ(event->kind, row.expected->kind) << row.line;
      EXPECT_EQ(event->safeDetail, row.expected->safeDetail) << row.line;
    }
    // The source never changes the result.
    EXPECT_EQ(parsed(row.line, AgentSource::codex), event) << row.line;
  }
}

TEST(AgentEventNormalizerTest, DetailsAreCutAt96CharactersAndSummariesAt120) {
  const std::string message(300, 'm');
  // The two leading spaces are trimmed before the cut; cutting first would leave 94 letters
  // instead of 96.
  const auto failed = parsed(R"({"type":"error","message":"  )" + message + R"("})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->safeDetail, std::string(96, 'm'));

  // 100 characters of two scalars each: the cut counts characters, not bytes or scalars.
  std::string accented;
  // Each character takes 3 bytes, so a cut at 96 bytes would keep 32 characters and a cut at 96
  // scalars would keep 48.
  for (int i = 0; i < 100; ++i) accented += "e\u0301";
  const auto question = parsed(R"({"type":"question","message":")" + accented + R"("})");
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(text::graphemeCount(question->safeDetail), 96u);

  std::string summary;
  // This makes 200 characters, well past both limits. More than 96 left shows that the shorter
  // detail limit is not applied to summaries, and the exact length is left open.
  for (int i = 0; i < 40; ++i) summary += "word ";
  const auto progress =
      parsed(R"({"type":"item.completed","item":{"text":"RORIDUD_VOICE_SUMMARY: )" + summary + R"("}})");
  ASSERT_TRUE(progress.has_value());
  EXPECT_GT(text::graphemeCount(progress->safeDetail), 96u);
  EXPECT_LE(text::graphemeCount(progress->safeDetail), 120u);
}

TEST(AgentEventNormalizerTest, LinesBeyondTheLineBufferBoundAreNoEvent) {
  std::string line = R"({"type":"error","message":")";
  // The 2 leaves room for the closing quote and brace, so the finished line is exactly as long as
  // the bound allows.
  line.append(AgentEventNormalizer::longestLineBytes - line.size() - 2, 'x');
  line += R"("})";
  ASSERT_EQ(line.size(), AgentEventNormalizer::longestLineBytes);
  const auto atBound = parsed(line);
  ASSERT_TRUE(atBound.has_value());
  EXPECT_EQ(atBound->safeDetail, std::string(96, 'x'));
  // The extra letter goes inside the string, so the line is still valid JSON and its length alone
  // gets it refused.
  line.insert(line.size() - 2, "x");
  EXPECT_FALSE(parsed(line).has_value());
}

}  // namespace
}  // namespace roridud
