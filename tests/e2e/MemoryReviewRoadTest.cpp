// The memory review on the real program: a held "remember" becomes a Memory Card, the chord confirms it, the fact
// is saved into the owner's local memory, and the next held question finds it through personal context. (What the
// store holds is checked in process by tests/app; a second process's reading of the program's store was seen to lag
// behind the program's own.)

#include <signal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MemoryReviewRoad.hpp"
#include "ProgramRoad.hpp"

namespace roridud::e2e {
namespace {

constexpr const char* kRemember = "记住我下周三去上海出差";
constexpr const char* kFact = "下周三去上海出差";
constexpr const char* kQuestion = "我下周三要去哪里出差";
constexpr const char* kTripAnswer = "你下周三去上海出差。";

constexpr const char* kEgress = R"(,"allow_remote_personal_context_egress":true)";

json::Value agentScripts() { return memoryRoadScripts(kRemember, kFact, kQuestion, "上海 出差", kTripAnswer); }

// The first launch's stream hears the remember, the second launch's the question.
json::Value rememberThenAskAgainScenario() {
  json::Value scenario = gatewayScenario(transcriptFinal(kRemember, 0.92), agentScripts());
  scenario["connections"].push_back(gatewayScenario(transcriptFinal(kQuestion, 0.92), agentScripts())["connections"][0]);
  scenario["concurrent"] = true;
  return scenario;
}

TEST_F(ProgramRoadsTest, ARememberedFactIsConfirmedByTheChordSavedLocallyAndFoundByTheNextQuestion) {
  // The first hold remembers; the one after asks.
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), rememberThenAskScenario(kRemember, kQuestion, agentScripts()));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(),
                                       R"(,"allow_remote_personal_context_egress":true)"));
  const auto logged = [&](const std::string& line) { return program_->waitForLine(line, testing::processBudget); };
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(logged("memory review event memory.review_visible")) << program_->errorOutput();

  pressTheCardsSaveChord(desktop().display());
  ASSERT_TRUE(logged("memory review event memory.effect_boundary")) << program_->errorOutput();
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "") << "the chord went to the card, not the editor";

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  std::optional<json::Value> output;
  ASSERT_TRUE(eventually([&] { return (output = contextSearchOutput(*gateway)).has_value(); })) << program_->errorOutput();
  // Found in the owner's local memory, where the confirmation saved it (the only source holding it).
  ASSERT_EQ((*output)["evidence"].size(), 1U) << output->dump();
  EXPECT_EQ((*output)["evidence"][0]["untrusted_text"], kFact);
}

// Killed between the chord's confirmation and the save, started again in the same home: the program settles the
// proposal from its own store (the local memory is its own proof), so the fact is there once or not at all, and
// nothing is saved again without the user. Killed the moment the chord lands, the save may or may not have got under
// way; held by the program's own hook inside the window a crash can leave (after "committing" is stored and before
// the fact is, or after the fact is stored and before the commit is recorded), the next start says which it was: the
// confirmed save never made is cancelled and said so, never made later and never taken for a corrupt record, and
// the one made is said saved. Each row has a home of its own.
TEST_F(ProgramRoadsTest, KilledBetweenTheConfirmationAndTheSaveTheFactIsSavedOnceOrNotAtAll) {
  struct Row {
    std::string held;  // none: killed at once
    std::optional<bool> made;
    std::string said;
  };
  const std::vector<Row> rows{{"", std::nullopt, ""},
                              {"committing", false, "上次确认的记忆未写入 · 已取消，不会重试 Save"},
                              {"written", true, "上次记忆已保存 · 本机回执已验证"}};
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held.empty() ? "killed at once" : "held at " + row.held);
    testing::TemporaryDirectory home;
    testing::TemporaryDirectory runtime;
    programHome_ = home.path();
    programRuntime_ = runtime.path();
    const auto gateway = desktop().startGateway(gatewayFiles_.path(), rememberThenAskAgainScenario());
    extraEnvironment_.clear();
    if (!row.held.empty()) extraEnvironment_["RORIDUD_TEST_HOLD_MEMORY_SAVE"] = row.held;
    ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(), kEgress));
    const auto editor = startEditor("line");
    ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
    ASSERT_TRUE(program_->waitForLine("memory review event memory.review_visible", testing::processBudget))
        << program_->errorOutput();
    pressTheCardsSaveChord(desktop().display());
    if (!row.held.empty()) {
      ASSERT_TRUE(program_->waitForLine("memory save held at " + row.held, testing::processBudget)) << programLog();
    }
    program_->signal(SIGKILL);
    ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value());

    extraEnvironment_.clear();
    ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2, RORIDUD_EXECUTABLE, desktop().tts().host(), kEgress));
    if (!row.said.empty()) {
      const auto [item, menu] = trayMenu();
      const std::function<bool(const TrayMenuEntry&)> says = [&](const TrayMenuEntry& entry) {
        return entry.label.find(row.said) != std::string::npos || std::ranges::any_of(entry.children, says);
      };
      const auto shown = trayHost_->awaitLayout(item, menu, says);
      ASSERT_TRUE(shown && says(*shown)) << "the tray never said \"" << row.said << "\"\n" << programLog();
    }
    ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
    std::optional<json::Value> output;
    ASSERT_TRUE(eventually([&] { return (output = contextSearchOutput(*gateway)).has_value(); })) << programLog();
    const json::Value& evidence = (*output)["evidence"];
    ASSERT_LE(evidence.size(), 1U) << output->dump();
    if (row.made) {
      EXPECT_EQ(evidence.size(), *row.made ? 1U : 0U) << output->dump();
    }
    if (evidence.size() == 1) {
      EXPECT_EQ(evidence[0]["untrusted_text"], kFact);
    }
    const std::string log = programLog();
    EXPECT_EQ(log.find("memory review event memory.save"), std::string::npos) << "no save without the user: " << log;
    EXPECT_EQ(log.find("memory review event memory.effect_boundary"), std::string::npos) << log;
    EXPECT_EQ(log.find("身份或完整性校验失败"), std::string::npos) << log;
    program_->signal(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(testing::processBudget)));
  }
}

}  // namespace
}  // namespace roridud::e2e
