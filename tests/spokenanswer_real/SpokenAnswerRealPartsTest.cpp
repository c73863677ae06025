/*
 * Runs spoken-answer turns from a released question to the null sink's monitor and the encrypted
 * last-response file. The tests run on their own thread while the application's state lives on the
 * rig's main queue, so they go in through `sync` and poll what comes back within the process
 * budget. Each test starts the gateway script first, then releases the question, projects the
 * outcome and compares three traces: the ordered call log, the recorded samples and the kept text.
 * The streaming tests hold the answer's final behind a gate file, which separates what happens
 * before it from what happens after.
 */
#include <gtest/gtest.h>

#include <fstream>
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
// Entries of the call log are the state, a space and the detail, so a state without detail keeps
// its trailing space, as in "idle ".
const std::string kSpeaking = "speaking " + std::string(UnifiedResponseProjection::kSpeakingShort);
const std::string kShown = "idle " + std::string(UnifiedResponseProjection::kShownOnly);

// A macro and not a function, so that a return made by the skip takes effect in the test body
// itself; the do/while makes it one statement.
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
  // 2,400 samples are 0.1 s at 24 kHz. When the budget runs out, the recording is still returned,
  // only shorter, so a caller that depends on the lead-in checks its size.
  while (recording->samples().size() < 2'400 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return recording;
}

// Until `done` holds for the calls on main, within the process budget.
bool waitForCalls(SpokenAnswerRig& rig, const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto until = std::chrono::steady_clock::now() + testing::processBudget;
  while (std::chrono::steady_clock::now() < until) {
    // Each poll takes a fresh copy of the log on main, so `done` can inspect it on the test's
    // thread without racing the application.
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
  // The rig logs an outcome before it passes it to the speech port, so the idle line that the port
  // sets is polled for and not read once.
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
  // One second is 24,000 samples, or 100 windows of 240. The lower bound asks for 75 of them; the
  // upper allows 150, so an answer played twice, about 48,000, would fail.
  EXPECT_GE(heard, 18'000U);
  EXPECT_LE(heard, 36'000U);
  // A second buffer reads the same folder with the same fixed key, so this checks the file and not
  // the memory of the rig's own buffer.
  EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kAnswer});
}

struct Unspoken {
  const char* name;
  // Runs on main after the start and before the question, so the turn meets the changed fixture
  // from its beginning.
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
    // The exact list also rules out a "slip" entry, which the rig adds when the speech port itself
    // asks for the slip.
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"ledger cancel", kShown, "settle delivered"}));
    rig.speech.main.sync([&] {
      // A failed ASSERT leaves just this lambda, which is enough to guard the index below; the
      // test then goes on.
      ASSERT_EQ(rig.f.slip->presented.size(), 1U);
      EXPECT_EQ(rig.f.slip->presented[0].envelope.canonicalText(), kAnswer);
      EXPECT_TRUE(rig.f.spoken.empty());
    });
    EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kAnswer});
    recording->stop();
    // Zero is strict: a single sample that is not zero would already count as a window of 240.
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
    // The same three entries as for a spoken answer, but the closing idle line now carries a
    // detail.
    return calls == std::vector<std::string>{"ledger cancel", kSpeaking, "settle delivered",
                                             "idle " + std::string(SealedResponseSpeech::kNotHeard)};
  })) << ::testing::PrintToString(rig.calls());
  EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kAnswer});
}

// Three clauses 50 ms apart; the gateway sends the final only once `gate` exists.
json::Value streamedAnswer(const std::filesystem::path& gate) {
  return json::Value{{"kind", "answer"},
                     {"deltas", {"The sky is blue. ", "It scatters sunlight. ", "Sunsets are red."}},
                     {"ws", {{"pause_ms", 50}, {"final_after_file", gate.string()}}}};
}
// Must equal the three deltas joined as they stand, including the space that ends each of the
// first two.
const std::string kStreamed = "The sky is blue. It scatters sunlight. Sunsets are red.";

bool finalSent(SpokenAnswerRig& rig) {
  const auto records = rig.agentLoop.gateway().records();
  return std::any_of(records.begin(), records.end(),
                     [](const json::Value& record) { return record.value("kind", "") == "agent_final_sent"; });
}

template <class Event>
bool waitForCount(testing::EventLog<Event>& log, std::size_t count) {
  // Waits for at least `count`, so a surplus entry does not show here; a test that needs the exact
  // number compares the snapshot's size.
  return log.waitFor([count](const auto& all) { return all.size() >= count; }, testing::processBudget);
}

TEST(SpokenAnswerRealPartsTest, AStreamedAnswerIsHeardBeforeItsFinalAndOnlyTheRestFollows) {
  REQUIRE_SINK();
  SpokenAnswerRig rig;
  // Inside the rig's own temporary folder, so the gate is absent at the start of every run.
  const auto gate = rig.store.path() / "send-final";
  ASSERT_TRUE(rig.start(kQuestion, streamedAnswer(gate), true));
  const auto recording = recordSink(rig);
  // `ask` would not do here: it waits for the turn's outcome, which cannot come before the gate
  // file exists.
  rig.release(kQuestion);

  // The first clause reaches the loudspeaker while the gateway still holds the answer's final back.
  ASSERT_TRUE(rig.speech.waitUntilHeard());
  const auto until = std::chrono::steady_clock::now() + testing::processBudget;
  while (heardSamples(recording->samples()) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(heardSamples(recording->samples()), 0U);
  // Checked after sound was recorded and before the gate is created; this order is what proves
  // that the clause preceded the final.
  EXPECT_FALSE(finalSent(rig));
  rig.speech.main.sync([&] { EXPECT_TRUE(rig.app->projected.empty()); });

  // An empty file is enough, since the script waits for its existence.
  std::ofstream(gate).close();
  ASSERT_TRUE(rig.projectAnswer());
  // The rig adds to `outcomes` before `utterances`, so two utterances here mean that both outcomes
  // can be read below.
  ASSERT_TRUE(waitForCount(rig.utterances, 2)) << testing::sinkDaemon().log();
  const auto utterances = rig.utterances.snapshot();
  ASSERT_EQ(utterances.size(), 2U);
  EXPECT_TRUE(utterances[0].starts_with("semantic_answer-") && utterances[0].ends_with("_early_1")) << utterances[0];
  EXPECT_TRUE(utterances[1].ends_with("_continuation")) << utterances[1];
  EXPECT_EQ(rig.speech.outcomes.snapshot(),
            (std::vector<SpeechCoordinatorOutcome>{SpeechCoordinatorOutcome::spoken, SpeechCoordinatorOutcome::spoken}));
  // The sealed answer itself is never queued: only what the clause did not say.
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{"ledger cancel", kSpeaking, "settle delivered"}));
  EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kStreamed});
  recording->stop();
}

TEST(SpokenAnswerRealPartsTest, AKeyPressMidClauseMutesItAndTheAnswerStaysText) {
  REQUIRE_SINK();
  SpokenAnswerRig rig;
  const auto gate = rig.store.path() / "send-final";
  ASSERT_TRUE(rig.start(kQuestion, streamedAnswer(gate), true));
  rig.release(kQuestion);
  // The interruption has to meet a clause that is already playing; the missing gate keeps the rest
  // of the answer from arriving meanwhile.
  ASSERT_TRUE(rig.speech.waitUntilHeard());

  // What the key press's handler asks of speech: the physical stop, whose mute receipt comes back.
  testing::EventLog<std::optional<std::uint64_t>> muted;
  rig.speech.main.sync([&] {
    rig.speech.coordinator->interruptForBargeIn(static_cast<std::uint64_t>(SystemClock::shared().uptime().count()),
                                                [&muted](std::optional<std::uint64_t> at) { muted.add(at); });
  });
  ASSERT_TRUE(waitForCount(muted, 1));
  // An empty value is a receipt without a time of muting, so its arrival alone does not prove the
  // stop.
  ASSERT_TRUE(muted.snapshot()[0].has_value()) << "the stop was not proven";
  EXPECT_GT(*muted.snapshot()[0], 0U);
  // An interrupted clause still reports an outcome, and waiting for it makes the first element
  // below exist.
  ASSERT_TRUE(waitForCount(rig.utterances, 1));
  EXPECT_NE(rig.speech.outcomes.snapshot()[0], SpeechCoordinatorOutcome::spoken);

  std::ofstream(gate).close();
  ASSERT_TRUE(rig.projectAnswer());
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{"ledger cancel", kShown, "settle delivered"}));
  // Nothing more was queued: the rest of the answer is not said.
  EXPECT_EQ(rig.queued.snapshot().size(), 1U);
  rig.speech.main.sync([&] {
    ASSERT_EQ(rig.f.slip->presented.size(), 1U);
    // The slip holds the whole answer, including the clause that was already partly heard.
    EXPECT_EQ(rig.f.slip->presented[0].envelope.canonicalText(), kStreamed);
  });
  EXPECT_EQ(rig.keptAfterRestart(), std::vector<std::string>{kStreamed});
}

}  // namespace
}  // namespace roridud::spoken_answer_test
