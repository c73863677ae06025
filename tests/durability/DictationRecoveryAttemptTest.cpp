// Recovery uploads of queued checkpoint segments against the loopback gateway of tools/fake-gateway: one at a
// time, in order, with the queue's back-off, and detached from the turn once exhausted.

#include <gtest/gtest.h>

#include "DictationDurabilityHarness.hpp"
#include "base/Base64.hpp"
#include "base/async/SerialQueue.hpp"
#include "durability/DictationWavContainer.hpp"
#include "durability/GatewayDictationRecoveryUploader.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "../gateway/support/FakeGatewayProcess.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;
using testing::speechPCM;

// Two kinds of time meet here: the harness's manual clock decides when a queued segment falls due,
// while the upload itself is real HTTP to a gateway process and has to be waited for. A test
// scripts the gateway's answers, records two segments, then delivers the live final of the first
// so that the second becomes the head of the queue. From there attemptAfter drives one attempt at
// a time. Outcomes are read from the queue, the status line and the log, and uploads() shows what
// reached the gateway.
const TurnReference liveTurn{*Uuid::parse("22222222-2222-4222-8222-222222222222"), 1, TurnMode::dictate};

json::Value failingUpload() { return json::Value{{"http", {{"status", 503}, {"reason", "Unavailable"}, {"body", "busy"}}}}; }

json::Value answeringUpload(const std::string& text) {
  return json::Value{{"http",
                      {{"json",
                        {{"text", text},
                         {"turn_id", "$turn_id"},
                         {"generation", "$generation"},
                         {"result_id", "recovered-1"},
                         {"authoritative", true},
                         {"complete", true},
                         {"degraded", false},
                         {"requires_confirmation", false},
                         {"risk_flags", json::Value::array()},
                         {"transcript_source", "challenger"},
                         {"transcript_confidence", 0.9}}}}}};
}

class DictationRecoveryAttemptTest : public ::testing::Test {
 protected:
  // Each entry answers one upload, in order: a 503 followed by an answer makes the first attempt
  // fail and the second succeed.
  void startGateway(json::Value connections) {
    gateway = std::make_unique<fixtures::FakeGatewayProcess>(RORIDUD_FAKE_GATEWAY, directory.path(),
                                                             json::Value{{"connections", std::move(connections)}});
    url = gateway->httpURL();
  }

  // A first segment committed live and a second queued behind it while the first is still being transcribed.
  void recordTwoSegments() {
    harness.recovery.configureDictationRecovery(slots);
    harness.host.startDictation(liveTurn);
    // The seed makes the audio of the two segments differ, so a test can tell which one was
    // uploaded. Advancing 300 seconds reaches the capture limit, which cuts the segment.
    for (std::uint8_t seed : {1, 2}) {
      harness.host.capture(speechPCM(300, seed));
      harness.advance(std::chrono::seconds(300));
    }
    ASSERT_EQ(harness.host.lastState().detail, "网络较慢，音频已在本机安全排队 · 继续说");
  }

  // Lets the due attempt start and waits for its answer.
  void attemptAfter(std::chrono::nanoseconds delay) {
    harness.advance(delay);
    // Without this check an attempt that never started would pass unnoticed, because the wait
    // below ends at once when nothing is in flight.
    ASSERT_TRUE(harness.recovery.dictationRecoveryNetworkInFlight());
    ASSERT_TRUE(harness.pumpUntil([this] { return !harness.recovery.dictationRecoveryNetworkInFlight(); }));
  }

  std::vector<json::Value> uploads() const {
    std::vector<json::Value> out;
    // The gateway's records are not all uploads; the empty default keeps a record without a kind
    // from throwing.
    for (const auto& record : gateway->records()) {
      if (record.value("kind", "") == "http") out.push_back(record);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the gateway process is gone before the directory it
  // was given is removed.
  testing::TemporaryDirectory directory;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway;
  std::string url;
  GatewayDictationRecoveryUploader uploader{
      [this]() -> std::optional<GatewayClientConfig> {
        // The configuration is built when the uploader asks for it, not when the fixture is
        // constructed: url stays empty until startGateway has run.
        return GatewayClientConfig{url, SecretString("fake-gateway-token-0001"), std::nullopt};
      },
      std::make_shared<BeastHttpClient>()};
  testing::MemorySlotPersistence slots;
  DurabilityHarness harness{&uploader, nullptr, nullptr, nullptr, &uploadBodies};
  // The requests are built here, as in the application; it goes first, so that nothing it runs outlives the harness.
  SerialQueue uploadBodies{"upload-bodies"};
};

TEST_F(DictationRecoveryAttemptTest, AFailedUploadIsRetriedAfterItsBackOffWithTheTextBeforeItAsContext) {
  startGateway(json::Value::array({failingUpload(), answeringUpload("第二段")}));
  recordTwoSegments();
  // The queue hands out only its head, so the second segment cannot be uploaded until this final
  // completes the first.
  harness.delivery.deliverDictation(finalSaying(liveTurn, "第一段。", "第一段"));

  attemptAfter(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.host.lastState().detail, "网络暂不可用，音频已安全排队 · 录音继续");
  auto* queue = harness.recovery.dictationRecovery();
  EXPECT_EQ(queue->orderedSegmentsUnlocked()[1].attemptCount, 1);
  harness.advance(std::chrono::milliseconds(1500));
  EXPECT_FALSE(harness.recovery.dictationRecoveryNetworkInFlight()) << "the back-off is two seconds";

  // 1500 ms plus these 500 ms make up the two-second back-off after the first failure.
  attemptAfter(std::chrono::milliseconds(500));
  const auto segments = queue->orderedSegmentsUnlocked();
  EXPECT_EQ(segments[1].state, DictationCheckpointSegmentState::complete);
  ASSERT_EQ(harness.recovery.dictationSegments.size(), 2u);
  EXPECT_EQ(harness.recovery.dictationSegments[1].finalText, "第二段");
  // The booked result is named after the segment's zero-based place in the queue; the gateway's
  // own result_id, recovered-1, is not used.
  EXPECT_EQ(harness.recovery.dictationSegments[1].resultID, "durable_segment_1");

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  const std::string body = toString(*base64::decode(sent[1]["body_base64"].get<std::string>()));
  EXPECT_NE(body.find("filename=\"dictation-recovery-1.wav\""), std::string::npos);
  // The context is the final text of the first segment, with its full stop, not the raw text, and
  // nothing stands before it in the field.
  EXPECT_NE(body.find("name=\"context_tail\"\r\n\r\n第一段。\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"app_name\"\r\n\r\nEditor\r\n"), std::string::npos);
  // 300 seconds of PCM are 14,400,000 bytes, 14,400,044 with the WAV header; searching for all of
  // them catches a truncated upload.
  EXPECT_NE(body.find(toString(dictationWav(speechPCM(300, 2)))), std::string::npos) << "the second segment's audio, whole";
}

TEST_F(DictationRecoveryAttemptTest, FiveFailuresAfterTheEndDetachTheRecoveryFromTheTurn) {
  json::Value connections = json::Value::array();
  for (int i = 0; i < 5; ++i) connections.push_back(failingUpload());
  startGateway(std::move(connections));
  recordTwoSegments();
  harness.host.capturing = false;  // the user ends the dictation while the first segment is awaited
  // The tail is empty but still has to be queued: it marks the end of the dictation, so the
  // failures that follow belong to a turn that has ended.
  ASSERT_TRUE(harness.recovery.appendFinalTail({}, 9, VoiceTurnCommitLane::dictation).has_value());
  harness.delivery.deliverDictation(finalSaying(liveTurn, "第一段。", "第一段"));

  const std::uint64_t epochBefore = harness.recovery.dictationRecoveryEpoch();
  // The first attempt is due at once and the next four after waits that double from two seconds;
  // the extra 50 ms carries the clock just past each due time. The fifth failure exhausts the
  // segment, a little over 30 seconds in.
  for (int seconds : {0, 2, 4, 8, 16}) attemptAfter(std::chrono::seconds(seconds) + std::chrono::milliseconds(50));
  EXPECT_TRUE(harness.logged("长听写段达到有界重试上限；加密音频保留，等待显式重试"));
  EXPECT_TRUE(harness.logged("长听写重试耗尽；当前 turn 已终结，加密音频转为脱离 turn 的隔离恢复物"));
  EXPECT_EQ(harness.host.lastState().detail, "长听写未完整转写；本轮已结束，可以直接按 右 Ctrl 开始新一轮");
  EXPECT_GT(harness.recovery.dictationRecoveryEpoch(), epochBefore);
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
  EXPECT_FALSE(harness.recovery.retryTimerArmed());

  // Detached material is never retried or delivered; the next fresh gesture discards it.
  harness.advance(std::chrono::seconds(120));
  // Asking for the delivery outright shows that the quarantine holds even without a timer: the
  // transcribed first segment is not written as if it were the whole dictation.
  harness.recovery.maybeDeliverDurableDictationAssembly();
  EXPECT_EQ(uploads().size(), 5u);
  EXPECT_TRUE(harness.unified.started.empty());
  EXPECT_TRUE(harness.recovery.dictationRecovery()->hasSegments());
  harness.recovery.discardPreviousTurnArtifacts("fresh_fn_unconditional_drop");
  EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
  EXPECT_FALSE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
}

}  // namespace
}  // namespace roridud
