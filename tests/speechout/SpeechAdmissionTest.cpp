/*
 * Drives announcements through enqueueInternal on a coordinator built from the harness's test
 * doubles, then reads back what admission decided: the published outcomes, the sequence numbers
 * consumed, the queue and the active announcement. The early tests put an obstacle in the way and
 * check how the refusal is reported; the later ones let newer announcements displace older ones of
 * the same run and fill the queue to its limit of 64. With the output free an admitted
 * announcement starts within the enqueue call, so tests that need a waiting queue suspend output
 * for capture or occupy the active slot first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SpeechOutputTestSupport.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {
namespace {

using testing::CoordinatorHarness;

// A permit that binds one speakable text and, past that, allows everything; the real permit has its own test.
class TextPermit final : public SpeechAudioPermitting {
 public:
  explicit TextPermit(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] Uuid id() const override { return id_; }
  [[nodiscard]] bool permitsAudioPolicy(const ProductAudioPolicySnapshot&) const override { return true; }
  [[nodiscard]] bool authorizesPhysicalSpeech(std::string_view text, const std::optional<ResolvedVoiceSnapshot>&,
                                              const ResponseProjectionLease*) const override {
    // Compares the whole text exactly and ignores voice and lease, so a rewrite of even one
    // character loses the permit.
    return text == text_;
  }
  [[nodiscard]] bool bindsSpeakableText(std::string_view text) const override { return text == text_; }

 private:
  std::string text_;
  Uuid id_ = Uuid::random();
};

// The sequence column shows how far an announcement got. A refusal with 0 happened before a number
// was taken; a refusal with 1 was numbered first and only then met the suspension of the output.
TEST(SpeechAdmissionTest, EachRefusalPublishesOneOutcome) {
  auto authority = std::make_shared<testing::ScriptedAuthority>("Something else.");
  struct Case {
    const char* name;
    std::function<void(CoordinatorHarness&, SpeechAnnouncement&)> arrange;
    std::optional<Said> outcome;  // nothing: admitted
    std::uint64_t sequence;          // sequence numbers consumed
  } const cases[] = {
      {"earcon", [](auto&, auto& a) { a.audioClass = ProductAudioClass::earcon; }, Said::dropped, 0},
      {"no concrete language", [](auto&, auto& a) { a.language = "english"; }, Said::dropped, 0},
      {"nothing speakable", [](auto&, auto& a) { a.text = " \n\t "; }, Said::dropped, 0},
      {"a path with a permit is not what was permitted",
       [](auto&, auto& a) {
         // The permit binds this raw text, but a path is replaced by the safety sentence before
         // anything is spoken, and that sentence is not what the permit holds. The next case has
         // no permit to contradict, so the replacement is admitted.
         a.text = "Open /etc/passwd now";
         a.turnVoiceAudioPermit = std::make_shared<TextPermit>("Open /etc/passwd now");
       },
       Said::dropped, 0},
      {"a path without a permit is spoken as the safety sentence", [](auto&, auto& a) { a.text = "Open /etc/passwd now"; },
       std::nullopt, 1},
      {"policy refuses", [](auto& h, auto&) { h.policy.semanticAllowed = false; }, Said::dropped, 0},
      {"policy refuses a preserved one",
       [](auto& h, auto& a) {
         // Preservation does not get an announcement past the policy; it only changes the outcome
         // from dropped to deferred.
         h.policy.audioRouteAcceptable = false;
         a.preserveIfInterrupted = true;
       },
       Said::deferred, 0},
      {"revoked lease",
       [](auto&, auto& a) {
         auto lease = testing::projectionLease();
         lease->revoke();
         a.responseProjectionLease = lease;
       },
       Said::dropped, 0},
      {"semantic text differs", [&](auto&, auto& a) { a.semanticResponseAuthority = authority; }, Said::dropped, 0},
      {"suspended for capture", [](auto& h, auto&) { h.coordinator->setOutputSuspendedForCapture(true); },
       Said::dropped, 1},
      {"suspended for capture, first talk with a voice",
       [](auto& h, auto& a) {
         // First talk that brings its voice is admitted during capture without being preserved,
         // where the plain announcement of the case before is dropped.
         h.coordinator->setOutputSuspendedForCapture(true);
         a.priority = Priority::firstTalk;
         a.voiceSnapshot = testing::voiceFor("en");
       },
       std::nullopt, 1},
      {"suspended for capture, preserved",
       [](auto& h, auto& a) {
         h.coordinator->setOutputSuspendedForCapture(true);
         a.preserveIfInterrupted = true;
       },
       std::nullopt, 1},
      {"suspended for ownership, preserved",
       [](auto& h, auto& a) {
         // Suspension for ownership is stricter than for capture: the same preserved announcement,
         // admitted in the case above, ends here as deferred after taking its number.
         h.coordinator->setOutputSuspendedForOwnership(true);
         a.preserveIfInterrupted = true;
       },
       Said::deferred, 1},
  };
  for (const auto& c : cases) {
    // A new harness for each case restarts sequence numbers and outcomes at zero. The arrangement
    // runs before the enqueue because admission judges the policy, the suspension and the lease as
    // they stand during that call.
    CoordinatorHarness harness;
    std::vector<std::string> attempts;
    harness.coordinator->onQueueAttempt = [&](const std::string& id) { attempts.push_back(id); };
    auto announcement = CoordinatorHarness::announcement("a");
    c.arrange(harness, announcement);
    harness.coordinator->enqueueInternal(announcement);
    // The attempt is reported once per enqueue whether or not the announcement is admitted, so
    // this holds for the refusals as well.
    EXPECT_EQ(attempts, std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(harness.coordinator->lastSequence(), c.sequence) << c.name;
    if (c.outcome) {
      ASSERT_EQ(harness.outcomes.size(), 1u) << c.name;
      EXPECT_EQ(harness.outcomes[0].second, *c.outcome) << c.name;
      EXPECT_TRUE(harness.player.played.empty()) << c.name;
      EXPECT_TRUE(harness.renderer.renderings.empty()) << c.name;
    } else {
      // Admission itself publishes nothing: an admitted announcement has no outcome yet, whether
      // it is already rendering or held in the queue.
      EXPECT_TRUE(harness.outcomes.empty()) << c.name;
    }
  }
  // The authority outlives the loop but is attached in one case only, so a single entry shows that
  // the refused announcement cancelled it exactly once.
  EXPECT_EQ(authority->tracker.calls, std::vector<std::string>{"cancel 5"}) << "protocol violation";
}

TEST(SpeechAdmissionTest, TheAdmittedAnnouncementCarriesItsSpeakableTextAndConcreteLanguage) {
  CoordinatorHarness harness;
  auto announcement = CoordinatorHarness::announcement("a", Priority::terminal, "  Open /etc/passwd\tnow ");
  announcement.delivery = testing::deliveryRecord("d1");
  harness.coordinator->enqueueInternal(announcement);
  ASSERT_TRUE(harness.coordinator->active());
  const auto& admitted = harness.coordinator->active()->queued;
  // The expectation is computed from the raw text, with its padding, tab and path, so the test
  // follows the policy's wording instead of fixing it here.
  EXPECT_EQ(admitted.announcement.text, SafeSpeechPolicy::safeMeaning(announcement.text, "en"));
  EXPECT_EQ(admitted.announcement.language, "en");
  EXPECT_EQ(admitted.firstQueuedAt, announcement.delivery->createdAt) << "retry windows count from the record";
  EXPECT_EQ(admitted.attemptNumber, 1);
  ASSERT_EQ(harness.renderer.renderings.size(), 1u);
  // The renderer must receive the text that admission settled on, not the one the caller passed
  // in.
  EXPECT_EQ(harness.renderer.renderings[0].spec.text, admitted.announcement.text);
  EXPECT_EQ(harness.renderer.renderings[0].spec.playbackGeneration, 1u);
  EXPECT_EQ(harness.renderer.renderings[0].spec.contentPolicyRevision, 2u);
}

TEST(SpeechAdmissionTest, SemanticAuthorityAndTheLedgerAtAdmission) {
  testing::RecordingLedger ledger;
  CoordinatorHarness harness(&ledger);
  auto authority = std::make_shared<testing::ScriptedAuthority>("The build finished.");
  authority->allows = false;
  auto refused = CoordinatorHarness::announcement("refused");
  refused.semanticResponseAuthority = authority;
  refused.delivery = testing::deliveryRecord("d0");
  // Marks the record as stored before the enqueue, so the coordinator has no reason to write it
  // again.
  refused.deliveryAlreadyPersisted = true;
  harness.coordinator->enqueueInternal(refused);
  EXPECT_EQ(harness.outcomeOf("refused"), Said::dropped);
  EXPECT_EQ(authority->tracker.calls, std::vector<std::string>{"cancel 2"}) << "mode generation changed";
  EXPECT_TRUE(ledger.calls.empty()) << "already persisted, and refused without the ledger";

  // When the ledger refuses the record the outcome is failed, not dropped, and the last sequence
  // is still 0: the record is persisted before a number is taken.
  ledger.refusing = {"enqueue"};
  auto failing = CoordinatorHarness::announcement("failing");
  failing.delivery = testing::deliveryRecord("d1");
  harness.coordinator->enqueueInternal(failing);
  EXPECT_EQ(harness.outcomeOf("failing"), Said::failed);
  EXPECT_EQ(harness.coordinator->lastSequence(), 0u);
}

TEST(SpeechAdmissionTest, NewerProgressSupersedesTheNewestProgressOfItsRun) {
  CoordinatorHarness harness;
  // Capture keeps everything queued, so p1 meets milestone still waiting and displaces it, which
  // shows that a milestone counts as progress; p2 then displaces p1. The accepted sentence of r1
  // and the progress of r2 stay. The displaced ones end as deferred because they are preserved.
  harness.coordinator->setOutputSuspendedForCapture(true);
  const auto progress = [](const std::string& id, const std::string& run, Priority priority) {
    auto a = CoordinatorHarness::announcement(id, priority);
    a.runID = AgentRunID(run);
    a.preserveIfInterrupted = true;  // held while capture holds the output
    return a;
  };
  auto& coordinator = *harness.coordinator;
  coordinator.enqueueInternal(progress("accepted", "r1", Priority::accepted));
  coordinator.enqueueInternal(progress("milestone", "r1", Priority::milestone));
  coordinator.enqueueInternal(progress("other", "r2", Priority::routineProgress));
  coordinator.enqueueInternal(progress("p1", "r1", Priority::routineProgress));
  EXPECT_EQ(harness.outcomeOf("milestone"), Said::deferred);
  coordinator.enqueueInternal(progress("p2", "r1", Priority::routineProgress));
  EXPECT_EQ(harness.outcomeOf("p1"), Said::deferred);
  // Priority puts accepted first; other and p2 share a priority, so the earlier admission wins.
  EXPECT_EQ(harness.queuedIDs(), (std::vector<std::string>{"accepted", "other", "p2"}));
  EXPECT_EQ(harness.outcomes.size(), 2u);
}

// The outcome or the question of a run supersedes what was said of it on the way and is not heard yet, queued or
// speaking; a sentence kept for later, another run's, or a mere newer progress is left alone.
TEST(SpeechAdmissionTest, AnOutcomeOfARunSupersedesItsOlderSentencesNotYetHeard) {
  const auto of = [](const std::string& id, const std::string& run, Priority priority, bool preserved = false) {
    auto a = CoordinatorHarness::announcement(id, priority);
    a.runID = AgentRunID(run);
    a.preserveIfInterrupted = preserved;
    return a;
  };
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;
  coordinator.enqueueInternal(of("started", "r1", Priority::accepted));
  ASSERT_EQ(coordinator.active()->queued.announcement.correlationID, "started");
  // Gives the active sentence audio and reports its first sample played, so it is audibly under
  // way, though not finished, when the others arrive.
  harness.renderer.chunk(testing::pcmOf(100, 1));
  harness.player.reportFirst(coordinator.active()->dynamicSampleReceiptID);
  coordinator.enqueueInternal(of("progress", "r1", Priority::routineProgress));
  coordinator.enqueueInternal(of("kept", "r1", Priority::accepted, true));
  coordinator.enqueueInternal(of("other", "r2", Priority::accepted));
  EXPECT_EQ(harness.player.stops, 0) << "a progress does not cut the start";
  EXPECT_TRUE(harness.outcomes.empty()) << ::testing::PrintToString(harness.outcomes.size());

  // One call does it all: progress leaves the queue, started is stopped in the player, and done
  // takes the freed slot. Of the waiting ones, kept survives because it is preserved and other
  // because it belongs to r2.
  coordinator.enqueueInternal(of("done", "r1", Priority::terminal));
  EXPECT_EQ(harness.outcomeOf("progress"), Said::dropped);
  EXPECT_EQ(harness.outcomeOf("started"), Said::dropped);
  // Only the speaking sentence needs a stop; progress had never reached the player.
  EXPECT_EQ(harness.player.stops, 1);
  ASSERT_TRUE(coordinator.active());
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "done") << "the report is next, at once";
  EXPECT_EQ(harness.queuedIDs(), (std::vector<std::string>{"kept", "other"}));
  EXPECT_EQ(harness.outcomes.size(), 2u);
}

// The queue model: a full queue of 64, the order of starts, a start while capture holds the output.
TEST(SpeechAdmissionTest, QueueModel) {
  struct Case {
    const char* name;
    Priority filler;
    Priority arriving;
    bool arrivingAdmitted;
    // Sequence of the filler that gives way, empty when the arrival is refused instead. The
    // speaking announcement takes 1, so q0 has 2.
    std::optional<std::uint64_t> evictedSequence;
  } const cases[] = {
      {"terminal into terminals", Priority::terminal, Priority::terminal, false, std::nullopt},
      {"interaction evicts the oldest terminal", Priority::terminal, Priority::interaction, true, 2},
      {"routine progress into terminals", Priority::terminal, Priority::routineProgress, false, std::nullopt},
      {"first talk into first talks", Priority::firstTalk, Priority::firstTalk, false, std::nullopt},
  };
  for (const auto& c : cases) {
    CoordinatorHarness harness;
    auto& coordinator = *harness.coordinator;
    // Occupies the active slot, so that all 64 fillers stay in the queue and the next arrival
    // finds it full.
    coordinator.enqueueInternal(CoordinatorHarness::announcement("speaking"));
    for (int i = 0; i < 64; ++i) {
      auto a = CoordinatorHarness::announcement("q" + std::to_string(i), c.filler);
      a.voiceSnapshot = testing::voiceFor("en");
      coordinator.enqueueInternal(a);
    }
    ASSERT_EQ(coordinator.queue().size(), 64u) << c.name;
    auto arriving = CoordinatorHarness::announcement("new", c.arriving);
    arriving.voiceSnapshot = testing::voiceFor("en");
    // A full queue makes room only for a higher priority. An interaction outranks the terminals,
    // so q0, the oldest, goes and the size stays 64; a terminal among terminals ties, routine
    // progress ranks lower, and both are refused.
    coordinator.enqueueInternal(arriving);
    EXPECT_EQ(coordinator.queue().size(), 64u) << c.name;
    EXPECT_EQ(harness.outcomeOf("new").has_value(), !c.arrivingAdmitted) << c.name;
    if (c.evictedSequence) {
      EXPECT_EQ(harness.outcomeOf("q0"), Said::dropped) << c.name;
      EXPECT_EQ(coordinator.queue().front().announcement.correlationID, "new") << c.name;
    }
    // Exactly one announcement loses in either case: the arrival or the evicted q0.
    EXPECT_EQ(harness.outcomes.size(), 1u) << c.name;
  }

  // Order: priority first, then admission order; nothing starts while capture holds the output.
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;
  coordinator.setOutputSuspendedForCapture(true);
  const std::pair<const char*, Priority> arrivals[] = {
      {"t1", Priority::terminal}, {"t2", Priority::terminal}, {"i1", Priority::interaction},
      {"m1", Priority::milestone}, {"f1", Priority::firstTalk},
  };
  for (const auto& [id, priority] : arrivals) {
    auto a = CoordinatorHarness::announcement(id, priority);
    // Without this, capture would drop arrivals instead of holding them, first talk with a voice
    // aside, and there would be no order to observe.
    a.preserveIfInterrupted = true;
    a.voiceSnapshot = testing::voiceFor("en");
    coordinator.enqueueInternal(a);
  }
  EXPECT_FALSE(coordinator.active());
  EXPECT_TRUE(harness.renderer.renderings.empty());
  // f1 arrived last yet leads, and m1 falls behind both terminals, while t1 and t2 keep their
  // order of arrival.
  EXPECT_EQ(harness.queuedIDs(), (std::vector<std::string>{"f1", "i1", "t1", "t2", "m1"}));
  coordinator.setOutputSuspendedForCapture(false);
  std::vector<std::string> started;
  for (int i = 0; i < 5; ++i) {
    // Each round makes sure one announcement is active, notes it and speaks it to its end, which
    // frees the slot for the next round.
    coordinator.startNextIfNeeded();
    ASSERT_TRUE(coordinator.active());
    started.push_back(coordinator.active()->queued.announcement.correlationID);
    harness.speakActive();
  }
  EXPECT_EQ(started, (std::vector<std::string>{"f1", "i1", "t1", "t2", "m1"}));
  EXPECT_EQ(harness.drains, 1) << "drained once, after the last";
}

}  // namespace
}  // namespace roridud
