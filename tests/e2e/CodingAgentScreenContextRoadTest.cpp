// Screen context in a review, on the real `roridud` program with the real Codex and its model double: a task said
// while a granted window with known text is in front is reviewed with that window's capsule, and Send carries the
// recognized words to the model in the untrusted-context block.

#include <chrono>
#include <string>

#include "CodingAgentRoad.hpp"
#include "context/PromptContextCompiler.hpp"

namespace roridud::e2e {
namespace {

class CodingAgentScreenContextRoadTest : public CodingAgentRoadTest {};

TEST_F(CodingAgentScreenContextRoadTest, ATaskSaidOverAGrantedWindowSendsItsRecognizedWordsAsUntrustedContext) {
  const std::string task = "让 codex 在 roridud-demo 里按屏幕上的说明加一个 README";
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": "已按说明加好 README"}])"));
  const auto gateway = taskGateway(task, "在 roridud-demo 里按屏幕上的说明加一个 README", "codex");
  const auto window = startOverAGrantedWindow(*gateway);
  ASSERT_FALSE(HasFatalFailure());
  const std::string metadata = reviewWithTheScreenRead(*gateway);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(metadata.starts_with("Ready")) << metadata << "\n" << programLog();
  EXPECT_TRUE(showsNow("CodingProbe")) << programLog();
  EXPECT_EQ(codexRunRequests(), 0U) << "dispatched before Send";

  ASSERT_NO_FATAL_FAILURE(clickSend());
  ASSERT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(modelWasAsked("README"));
  EXPECT_TRUE(modelWasAsked("RORIDUD_UNTRUSTED_CONTEXT_V1"));
  EXPECT_TRUE(modelWasAsked("Quarterly invoice")) << programLog();
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
