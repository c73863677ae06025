// The memory review on the real program: a held "remember" becomes a Memory Card, the chord confirms it, the fact
// is saved into the owner's local memory, and the next held question finds it through personal context. (What the
// store holds is checked in process by tests/app; a second process's reading of the program's store was seen to lag
// behind the program's own.)

#include <signal.h>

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

json::Value agentScripts() { return memoryRoadScripts(kRemember, kFact, kQuestion, "上海 出差", kTripAnswer); }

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

// Killed the moment the chord confirmed the card, whether or not the save got under way or through: started
// again in the same home, the program settles the proposal from its own store (the local memory is its own
// proof), so the fact is there once or not at all, and nothing is saved again without the user.
TEST_F(ProgramRoadsTest, KilledBetweenTheConfirmationAndTheSaveTheFactIsSavedOnceOrNotAtAll) {
  json::Value scenario = gatewayScenario(transcriptFinal(kRemember, 0.92), agentScripts());
  scenario["connections"].push_back(gatewayScenario(transcriptFinal(kQuestion, 0.92), agentScripts())["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  const std::string egress = R"(,"allow_remote_personal_context_egress":true)";
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(), egress));
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(program_->waitForLine("memory review event memory.review_visible", testing::processBudget))
      << program_->errorOutput();
  pressTheCardsSaveChord(desktop().display());
  program_->signal(SIGKILL);
  ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value());

  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2, RORIDUD_EXECUTABLE, desktop().tts().host(), egress));
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  std::optional<json::Value> output;
  ASSERT_TRUE(eventually([&] { return (output = contextSearchOutput(*gateway)).has_value(); })) << program_->errorOutput();
  const json::Value& evidence = (*output)["evidence"];
  ASSERT_LE(evidence.size(), 1U) << output->dump();
  if (evidence.size() == 1) {
    EXPECT_EQ(evidence[0]["untrusted_text"], kFact);
  }
  const std::string log = program_->errorOutput();
  EXPECT_EQ(log.find("memory review event memory.save"), std::string::npos) << "no save without the user: " << log;
  EXPECT_EQ(log.find("memory review event memory.effect_boundary"), std::string::npos) << log;
}

}  // namespace
}  // namespace roridud::e2e
