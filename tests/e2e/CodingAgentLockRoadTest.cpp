// The third road's screen lock with the real `roridud` program and the real Codex app server, offline: a lock
// while a spoken task is under review on the island withdraws the review, and nothing of it is sent.

#include <chrono>
#include <string>

#include "CodingAgentRoad.hpp"

namespace roridud::e2e {
namespace {

const std::string kLockRoadTask = "让 codex 在 roridud-demo 里加一个 README";
const std::string kLockRoadDraft = "在 roridud-demo 里加一个 README";

TEST_F(CodingAgentRoadTest, ALockDuringTheReviewWithdrawsItFromTheIslandAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(prepareAgents(R"([{"text": "README 已经加好了。"}])"));
  const auto gateway = taskGateway(kLockRoadTask, kLockRoadDraft, "codex");
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));
  const auto sendShowing = [&] { return identifiedShowing("roridud.prompt-preview.send"); };
  ASSERT_TRUE(eventually(sendShowing, {.every = std::chrono::milliseconds(100)})) << programLog();

  lockSession(true);
  EXPECT_TRUE(eventually([&] { return !sendShowing(); }, {.every = std::chrono::milliseconds(100)}))
      << "the review stayed on the island through the lock\n" << programLog();
  EXPECT_EQ(codexRunRequests(), 0U) << programLog();
  EXPECT_EQ(programLog().find(std::string(kSendConfirmed)), std::string::npos);
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
