#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SpokenAnswerRig.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud::spoken_answer_test {
namespace {

using namespace std::chrono_literals;
using testing::MonitorRecording;

const std::string kQuestion = "What is two plus two?";
const std::string kAnswer = "Two plus two is four.";
const std::string kSpeaking = "speaking " + std::string(UnifiedResponseProjection::kSpeakingShort);
const std::string kShown = "idle " + std::string(UnifiedResponseProjection::kShownOnly);

#define REQUIRE_SINK()                                                                                             \
  do {                                                                                                             \
    if (testing::sinkDaemon().server().empty()) {                                                                  \
      RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << testing::sinkDaemon().log());           \
    }                                                                                                              \
  } while (false)

// Records the null sink's monitor; ready once the idle sink's silence arrives.
std::unique_ptr<MonitorRecording> recordSink(SpokenAnswerRig& rig) {
  auto recording = std::make_unique<MonitorRecording>(testing::sinkDaemon().server(),
                                                      rig.speech.directory.path() / "monitor.raw");
  const auto until = std::chrono::steady_clock::now() + testing::processBudget;
  while (recording->samples().size() < 2'400 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return recording;
}

// Until `done` holds for the calls on main, within the process budget.
bool waitForCalls(SpokenAnswerRig& rig, const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto until = std::chrono::steady_clock::now() + testing::processBudget;
  while (std::chrono::steady_clock::now() < until) {
    if (done(rig.calls())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SpokenAnswerRealPartsTest, AHeldQuestionIsAnsweredAloudThroughTheSinkAndKept) {
  REQUIRE_SINK();
  SpokenAnswerRig rig;
  ASSERT_TRUE(rig.start(kQuestion, kAnswer));
  const auto recording = recordSink(rig);
  ASSERT_GE(recording->samples().size(), 2'400U);

  ASSERT_TRUE(rig.ask(kQuestion));
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{"ledger cancel", kSpeaking, "settle delivered"}));
  ASSERT_EQ(rig.speech.outcome(), SpeechCoordinatorOutcome::spoken) << testing::sinkDaemon().log();
  // The speaking line ends with the utterance.
  EXPECT_TRUE(waitForCalls(rig, [](const auto& calls) { return calls.back() == "idle "; }));

  // The player's drain receipt came after the last sample; give the monitor's last buffers time to reach the file.
  const auto until = std::chrono::steady_clock::now() + testing::processBudget;
  while (heardSamples(recording->samples()) < 18'000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  recording->stop();
  // The double renders one second at 24 kHz; a monitor loses a few milliseconds where the sink rewinds.
  const std::size_t heard = heardSamples(recording->samples());
  EXPECT_GE(heard, 18'000U);
  EXPECT_LE(heard, 36'000U);
  EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kAnswer});
}

struct Unspoken {
  const char* name;
  std::function<void(SpokenAnswerFixture&)> change;
};

// Without audio the answer is shown on the slip and kept, and the sink stays silent.
TEST(SpokenAnswerRealPartsTest, AnAnswerThatMayNotBeHeardIsShownAndReopenable) {
  REQUIRE_SINK();
  const Unspoken cases[] = {
      {"silent mode", [](SpokenAnswerFixture& f) { f.mode.mode = ResponseMode::silent; }},
      {"route without identity", [](SpokenAnswerFixture& f) { f.route.identity.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpokenAnswerRig rig;
    ASSERT_TRUE(rig.start(kQuestion, kAnswer));
    rig.speech.main.sync([&] { c.change(rig.f); });
    const auto recording = recordSink(rig);
    ASSERT_TRUE(rig.ask(kQuestion));
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"ledger cancel", kShown, "settle delivered"}));
    rig.speech.main.sync([&] {
      ASSERT_EQ(rig.f.slip->presented.size(), 1U);
      EXPECT_EQ(rig.f.slip->presented[0].envelope.canonicalText(), kAnswer);
      EXPECT_TRUE(rig.f.spoken.empty());
    });
    EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kAnswer});
    recording->stop();
    EXPECT_EQ(heardSamples(recording->samples()), 0U);
  }
}

TEST(SpokenAnswerRealPartsTest, ASpeechServiceThatFailsLeavesTheAnswerKeptAndTheLineIdle) {
  REQUIRE_SINK();
  SpokenAnswerRig rig("status-500");
  ASSERT_TRUE(rig.start(kQuestion, kAnswer));
  ASSERT_TRUE(rig.ask(kQuestion));
  ASSERT_EQ(rig.speech.outcome(), SpeechCoordinatorOutcome::failed);
  EXPECT_TRUE(waitForCalls(rig, [](const auto& calls) {
    return calls == std::vector<std::string>{"ledger cancel", kSpeaking, "settle delivered",
                                             "idle " + std::string(SealedResponseSpeech::kNotHeard)};
  })) << ::testing::PrintToString(rig.calls());
  EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kAnswer});
}

}  // namespace
}  // namespace roridud::spoken_answer_test
