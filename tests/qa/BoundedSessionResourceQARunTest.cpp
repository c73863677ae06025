// The resource campaign's run on a manual clock: the workload driver's turns and checkpoints, a whole diagnostic
// run against a golden receipt sequence that the outside runner checks on its own, and the ways a run ends early.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "BoundedSessionResourceQACampaignDirectory.hpp"
#include "base/Json.hpp"
#include "support/CheckoutPaths.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;

// Every receipt the campaign writes, in order: "status.json" read after each frame slot (at most one receipt is
// written per slot).
struct ReceiptLog {
  std::vector<std::string> receipts;
  void read(const fs::path& status) {
    if (!fs::exists(status)) return;
    std::string text = readFile(status);
    if (receipts.empty() || receipts.back() != text) receipts.push_back(std::move(text));
  }
};

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

json::Value runnerCheck(const fs::path& manifest, const std::vector<std::string>& receipts,
                        const std::optional<std::string>& result, const fs::path& scratch) {
  writeCampaignFile(scratch / "receipts.jsonl", joinedLines(receipts));
  std::string command = "/usr/bin/python3 '" + std::string(checkoutPath("tools/qa-runner/resource_qa.py")) +
                        "' check --manifest '" + manifest.string() + "' --receipts '" +
                        (scratch / "receipts.jsonl").string() + "'";
  if (result) {
    writeCampaignFile(scratch / "result.json", *result);
    command += " --result '" + (scratch / "result.json").string() + "'";
  }
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[65536];
  for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  return json::parse(output, json::ParseOptions{.mode = json::ParseMode::lenient});
}

// The manual clock as a campaign sees it, except that while `busy` holds every reading of the uptime costs
// `cost`: an operation that reads the clock then takes that long. Timers are kept by the manual clock.
class CostlyReadingClock final : public Clock {
 public:
  CostlyReadingClock(ManualClock& clock, Executor& main, std::chrono::nanoseconds cost, std::function<bool()> busy)
      : clock_(clock), main_(main), cost_(cost), busy_(std::move(busy)) {}

  [[nodiscard]] Date wallNow() const override { return clock_.wallNow(); }
  [[nodiscard]] std::chrono::nanoseconds continuous() const override { return clock_.continuous(); }
  [[nodiscard]] std::chrono::nanoseconds uptime() const override {
    if (busy_ && busy_()) clock_.advance(cost_);
    return clock_.uptime();
  }

 protected:
  void arm(std::shared_ptr<detail::TimerState> timer) override {
    const auto deadline = timer->deadline();
    // One-shot timers only: the run's frame waits and its exit delay.
    (void)clock_.scheduleAt(deadline, main_, [timer, deadline] { (void)timer->fire(deadline); });
  }

 private:
  ManualClock& clock_;
  Executor& main_;
  const std::chrono::nanoseconds cost_;
  const std::function<bool()> busy_;
};

// A campaign of the diagnostic example, loaded on a manual clock.
class BoundedSessionResourceQARunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(campaign, nullptr); }

  ResourceCampaignDirectory directory;
  std::unique_ptr<BoundedSessionResourceQACampaign> campaign = directory.loaded();
};

TEST_F(BoundedSessionResourceQARunTest, TheDriverAnswersInCyclesOfSixAndRefusesOutOfOrder) {
  auto& driver = campaign->driver();
  EXPECT_FALSE(driver.ingestRecordingFrame());
  EXPECT_EQ(driver.snapshot().failureCode, "") << "a frame of the wrong phase records nothing";
  ASSERT_TRUE(driver.startConversation());
  EXPECT_EQ(driver.snapshot().privacyPillStatus, "listening");
  EXPECT_TRUE(driver.snapshot().privacyPillMicrophoneOn);
  // A turn is 85 frames: one second of voice, then the detector's 0.7 s of silence ends it.
  for (int i = 0; i < 84; ++i) ASSERT_TRUE(driver.ingestConversationFrame()) << i;
  EXPECT_EQ(driver.snapshot().standardTurnCommitted, 0);
  ASSERT_TRUE(driver.ingestConversationFrame());
  EXPECT_EQ(driver.snapshot().standardTurnCommitted, 1);
  EXPECT_EQ(driver.snapshot().standardTurnStarted, 2);
  // Six turns: silent answers, two spoken answers heard to their end, and a barge-in into the sixth.
  for (int i = 85; i < 6 * 85; ++i) ASSERT_TRUE(driver.ingestConversationFrame()) << i;
  auto snapshot = driver.snapshot();
  EXPECT_EQ(snapshot.standardTurnCommitted, 6);
  EXPECT_EQ(snapshot.standardTurnCompleted, 6);
  EXPECT_EQ(snapshot.standardTurnStarted, 7);
  EXPECT_EQ(snapshot.host.duplicateEffectCount, 0);
  EXPECT_EQ(snapshot.host.authoritySplitCount, 0);
  EXPECT_EQ(snapshot.host.playbackInputCount, 0);
  EXPECT_EQ(snapshot.host.unintendedEffectCount, 0);
  EXPECT_EQ(snapshot.failureCode, "");

  EXPECT_FALSE(driver.startConversation());
  EXPECT_EQ(driver.snapshot().failureCode, "conversation_start_precondition_failed");
  EXPECT_FALSE(driver.ingestConversationFrame()) << "every operation refuses after the first failure";
  EXPECT_FALSE(driver.endConversation(true));
  EXPECT_EQ(driver.snapshot().failureCode, "conversation_start_precondition_failed") << "the first code stays";
}

TEST_F(BoundedSessionResourceQARunTest, ATickBeforeTheHardLimitEndsNothingAndAStopEndsTheConversation) {
  auto& driver = campaign->driver();
  ASSERT_TRUE(driver.startConversation());
  EXPECT_FALSE(driver.endConversation(true));
  EXPECT_EQ(driver.snapshot().failureCode, "conversation_hard_limit_not_observed");
  EXPECT_EQ(driver.snapshot().phase, "conversation");
  EXPECT_FALSE(driver.snapshot().conversationHardLimitObserved);

  ResourceCampaignDirectory other;
  auto second = other.loaded();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->driver().startConversation());
  other.clock.advance(std::chrono::seconds(900));
  ASSERT_TRUE(second->driver().endConversation(true));
  EXPECT_TRUE(second->driver().snapshot().conversationHardLimitObserved);
  EXPECT_EQ(second->driver().snapshot().phase, "between_sessions");
  ASSERT_TRUE(second->driver().startRecording());
  EXPECT_EQ(second->driver().snapshot().sessionKind, "recording");
  EXPECT_FALSE(second->driver().startConversation());
}

TEST_F(BoundedSessionResourceQARunTest, ADiagnosticRunWritesTheGoldenReceiptsAndTheRunnerVerifiesThem) {
  ReceiptLog log;
  campaign->start();
  campaign->start();  // a second start writes nothing and runs nothing
  log.read(campaign->statusURL);
  directory.main.runUntilIdle();
  log.read(campaign->statusURL);
  for (int slot = 0; slot < 600 && !campaign->didFinish(); ++slot) {
    directory.advanceOneFrame();
    log.read(campaign->statusURL);
  }
  ASSERT_TRUE(campaign->didFinish());
  const std::string result = readFile(directory.directory / "result.json");
  const json::Value document = json::parse(result);
  EXPECT_EQ(document["failure_code"], "") << result;
  EXPECT_EQ(document["audio_frame_count"], 500);
  EXPECT_EQ(document["recording_checkpoint_count"], 2);
  EXPECT_EQ(document["durable_ciphertext_count"], 3);
  ASSERT_EQ(log.receipts.size(), 12U) << "start, ready, nine progress receipts and the final one";

  // The sequence a fixed campaign writes, byte for byte (the store's nonces are random, its sizes are not).
  const fs::path golden = std::string(checkoutPath("tests/qa/golden/resource-qa-diagnostic-receipts.jsonl"));
  if (const char* update = std::getenv("RORIDUD_WRITE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << joinedLines(log.receipts) << result << "\n";
  }
  EXPECT_EQ(joinedLines(log.receipts) + result + "\n", readFile(golden));

  // The outside runner recomputes the source digest, the genesis and each receipt's digest and link.
  TemporaryDirectory scratch;
  const fs::path manifest = directory.directory / "manifest.json";
  const json::Value checked = runnerCheck(manifest, log.receipts, result, scratch.path());
  EXPECT_EQ(checked["faults"], json::Value::array()) << checked.dump();
  EXPECT_EQ(checked["genesis"], campaign->genesisReceiptSHA256());
  EXPECT_EQ(checked["receipts"], 12);

  // And it refuses a receipt changed, dropped or put out of order.
  auto changed = log.receipts;
  const auto at = changed[5].find("\"queue_events\":");
  changed[5].replace(at, std::string("\"queue_events\":0").size(), "\"queue_events\":1");
  auto dropped = log.receipts;
  dropped.erase(dropped.begin() + 4);
  auto reordered = log.receipts;
  std::swap(reordered[6], reordered[7]);
  for (const auto& [name, receipts] : {std::pair{"changed", changed}, std::pair{"dropped", dropped},
                                       std::pair{"reordered", reordered}}) {
    const json::Value refused = runnerCheck(manifest, receipts, std::nullopt, scratch.path());
    EXPECT_NE(refused["faults"], json::Value::array()) << name;
  }

  // The process ends 5 s after the result, and not before.
  directory.clock.advance(std::chrono::milliseconds(4'900));
  directory.main.runUntilIdle();
  EXPECT_EQ(directory.exits, 0);
  directory.clock.advance(std::chrono::milliseconds(100));
  directory.main.runUntilIdle();
  EXPECT_EQ(directory.exits, 1);
  campaign->finish("terminated_before_completion");
  EXPECT_EQ(readFile(directory.directory / "result.json"), result) << "a finish after the finish changes nothing";
}

TEST_F(BoundedSessionResourceQARunTest, TheRecordingsFramesArePacedFromTheMomentTheRecordingStarted) {
  // Starting the recording takes 15 ms of the clock per reading; no later frame may catch up on that time.
  ResourceCampaignDirectory slow;
  BoundedSessionResourceQACampaign* running = nullptr;
  CostlyReadingClock costly(slow.clock, slow.main, std::chrono::milliseconds(15), [&running] {
    return running != nullptr && running->driver().phase() == "between_sessions";
  });
  slow.campaignClock = &costly;
  auto loaded = slow.loaded();
  ASSERT_NE(loaded, nullptr);
  running = loaded.get();
  running->start();
  slow.main.runUntilIdle();
  std::chrono::nanoseconds slotStart{0};
  for (int slot = 0; slot < 200 && running->driver().phase() != "recording"; ++slot) {
    slotStart = slow.clock.uptime();
    slow.advanceOneFrame();
  }
  ASSERT_EQ(running->driver().phase(), "recording");
  EXPECT_GT(slow.clock.uptime() - slotStart, std::chrono::milliseconds(20)) << "the start took no time";
  const std::int64_t framesAtStart = running->driver().snapshot().audioFrameCount;
  EXPECT_EQ(framesAtStart, 151) << "150 frames of conversation, then the recording's first";

  slow.clock.advance(std::chrono::milliseconds(19));
  slow.main.runUntilIdle();
  EXPECT_EQ(running->driver().snapshot().audioFrameCount, framesAtStart)
      << "the second frame of the recording came before 20 ms of it had passed";
  slow.clock.advance(std::chrono::milliseconds(1));
  slow.main.runUntilIdle();
  EXPECT_EQ(running->driver().snapshot().audioFrameCount, framesAtStart + 1);
  running->finish("terminated_before_completion");
}

TEST_F(BoundedSessionResourceQARunTest, ADuplicateEffectFailsAnOtherwiseCompleteRun) {
  // A mute asked for while nothing plays: the host counts it and the run itself goes on to its end.
  EXPECT_FALSE(campaign->driver().host().mutePlayback({Uuid(Uuid::ByteArray{}), 1, {{"playback-0"}, 0}}));
  campaign->start();
  directory.main.runUntilIdle();
  for (int slot = 0; slot < 600 && !campaign->didFinish(); ++slot) directory.advanceOneFrame();
  const json::Value result = json::parse(readFile(directory.directory / "result.json"));
  EXPECT_EQ(result["audio_frame_count"], 500);
  EXPECT_EQ(result["duplicate_effect_count"], 1);
  EXPECT_EQ(result["failure_code"], "session_authority_invariant_failed");
}

TEST_F(BoundedSessionResourceQARunTest, ATerminationMidRecordingEndsTheRunAsTerminated) {
  campaign->start();
  directory.main.runUntilIdle();
  for (int slot = 0; slot < 300; ++slot) directory.advanceOneFrame();
  EXPECT_EQ(campaign->driver().snapshot().phase, "recording");
  campaign->finish("terminated_before_completion");
  directory.advanceOneFrame();  // the cancelled frame wait settles without a second finish
  const json::Value result = json::parse(readFile(directory.directory / "result.json"));
  EXPECT_EQ(result["failure_code"], "terminated_before_completion");
  EXPECT_EQ(result["final_transient_pcm_bytes"], 0);
  EXPECT_EQ(result["final_queue_events"], 0);
  const json::Value status = json::parse(readFile(campaign->statusURL));
  EXPECT_TRUE(status["completed"].get<bool>());
  EXPECT_EQ(status["failure_code"], "terminated_before_completion");
  EXPECT_EQ(status["receipt_sha256"], result["final_receipt_sha256"]);
  EXPECT_EQ(status["phase"], "finished");
}

TEST_F(BoundedSessionResourceQARunTest, AStatusWriteThatFailsLeavesAGapInTheSequenceButNotInTheChain) {
  const auto snapshot = campaign->driver().snapshot();
  const std::string first = campaign->writeStatus(snapshot, false, false, "");
  fs::remove(campaign->statusURL);
  const std::string second = campaign->writeStatus(snapshot, true, false, "");
  EXPECT_EQ(json::parse(readFile(campaign->statusURL))["previous_receipt_sha256"], first) << "deleted, still chained";
  ::chmod(directory.directory.c_str(), 0500);
  EXPECT_EQ(campaign->writeStatus(snapshot, true, false, ""), second) << "unwritten: the head stays";
  ::chmod(directory.directory.c_str(), 0700);
  campaign->writeStatus(snapshot, true, false, "");
  const json::Value written = json::parse(readFile(campaign->statusURL));
  EXPECT_EQ(written["sequence"], 4);
  EXPECT_EQ(written["previous_receipt_sha256"], second);
}

}  // namespace
}  // namespace roridud
