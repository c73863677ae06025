// Screen context in a review, on the real `roridud` program with the real Codex and its model double: a task said
// while a granted window with known text is in front is reviewed with that window's capsule, and Send carries the
// recognized words to the model in the untrusted-context block.

#include <chrono>
#include <string>

#include "CodingAgentRoad.hpp"
#include "context/PromptContextCompiler.hpp"
#include "screen_linux/ScreenWindowChild.hpp"
#include "statusmenu/ScreenContextAuthorization.hpp"

namespace roridud::e2e {
namespace {

constexpr std::string_view kReviewShown = "统一回路任务 proposal 进入 Agent Island 可编辑 review";

class CodingAgentScreenContextRoadTest : public CodingAgentRoadTest {
 protected:
  // The accessible name of the review's capsule metadata now; empty while there is none.
  std::string capsuleMetadata() {
    const testing::AtspiObject meta = testing::atspiFindIdentified(program_->pid(), "roridud.prompt-preview.context-meta");
    return meta ? testing::atspiText(atspi_accessible_get_name(meta.get(), nullptr)) : std::string();
  }

  std::size_t occurrences(std::string_view line) {
    const std::string log = programLog();
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  void clickIdentified(const std::string& identifier) {
    const testing::AtspiObject button = awaitIdentified(identifier);
    ASSERT_TRUE(button) << programLog();
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually([&] { return (centre = testing::atspiCentre(button.get())).has_value(); }));
    ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));
  }
};

TEST_F(CodingAgentScreenContextRoadTest, ATaskSaidOverAGrantedWindowSendsItsRecognizedWordsAsUntrustedContext) {
  const std::string task = "让 codex 在 roridud-demo 里按屏幕上的说明加一个 README";
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": "已按说明加好 README"}])"));
  // The owner granted this application from the tray before: the start enables it again from the file.
  ScreenContextAuthorizationFile::write({"CodingProbe", std::string("CodingProbe"), std::nullopt},
                                        ScreenContextAuthorizationFile::path(home_.path()));
  const auto gateway = taskGateway(task, "在 roridud-demo 里按屏幕上的说明加一个 README", "codex");
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  ASSERT_TRUE(program_->waitForLine("Screen Context 已按持久化授权自动恢复", testing::processBudget)) << programLog();
  auto window = testing::showScreenWindow(desktop().programEnvironment(home_.path(), runtime_.path()), "CodingProbe",
                                          "Deploy notes");
  ASSERT_EQ(window.error, "");
  // Tesseract's recognition has a deadline of its own, which a loaded machine can overrun: the capsule then says
  // the screen was not read, and the owner cancels and says the task again, as a user would.
  std::string metadata;
  for (std::size_t turn = 1; turn <= 3; ++turn) {
    ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, turn));
    // This turn's review, not the one cancelled before it.
    ASSERT_TRUE(eventually([&] { return occurrences(kReviewShown) == turn; })) << programLog();
    ASSERT_TRUE(awaitIdentified("roridud.prompt-preview.send")) << programLog();
    // The capture's outcome is awaited, never assumed.
    ASSERT_TRUE(eventually([&] {
      metadata = capsuleMetadata();
      return metadata.starts_with("Ready") || metadata.starts_with("UNAVAILABLE") || metadata.starts_with("REVOKED");
    }, std::chrono::milliseconds(100))) << programLog();
    if (!metadata.starts_with("UNAVAILABLE") || turn == 3) break;
    ASSERT_NO_FATAL_FAILURE(clickIdentified("roridud.prompt-preview.cancel"));
    ASSERT_TRUE(eventually([&] { return occurrences("Agent Prompt dispatch cancelled") == turn; })) << programLog();
  }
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
