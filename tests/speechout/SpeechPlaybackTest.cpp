/*
 * Announcements are queued on a coordinator with scripted parts, then driven through chunks,
 * playback receipts, drains, timeouts and stops to check how each one settles. A chunk goes from
 * the renderer double to the player double, and the test answers with the first-sample and drain
 * receipts that count as proof of hearing. Results are read from the harness's outcomes, the
 * player's accepted chunks and the ordered ledger or tracker calls. Timed cases move the manual
 * clock first and then run the executor until it is idle.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SpeechOutputTestSupport.hpp"

namespace roridud {
namespace {

using testing::CoordinatorHarness;
using namespace std::chrono_literals;

SpeechAnnouncement tracked(const std::string& id, bool preserve = false, Date created = Date{799'999'990.0}) {
  return testing::trackedAnnouncement(id, preserve, created);
}

TEST(SpeechPlaybackTest, AnAnnouncementIsSpokenOnlyOnProofAndTheNextStarts) {
  testing::RecordingLedger ledger;
  CoordinatorHarness harness(&ledger);
  auto& coordinator = *harness.coordinator;
  // The first announcement starts inside this call, since the lane is free; the second then has to
  // wait. The ledger list below shows it: "begin d-a" stands before "enqueue d-b".
  coordinator.enqueueInternal(tracked("a"));
  coordinator.enqueueInternal(tracked("b"));
  const std::string receipt = coordinator.active()->dynamicSampleReceiptID;
  EXPECT_EQ(receipt, "speech-dynamic:1");
  harness.renderer.chunk(testing::pcmOf(100, 1));
  harness.renderer.chunk({});
  harness.renderer.chunk(testing::pcmOf(100, 2));
  ASSERT_EQ(harness.player.played.size(), 2u) << "an empty chunk changes nothing";
  EXPECT_EQ(harness.player.played[1].pcm, testing::pcmOf(100, 2));
  EXPECT_EQ(harness.player.played[0].sampleReceiptID, receipt);
  EXPECT_EQ(harness.player.played[0].correlationID, "a");

  // A receipt of an unknown attempt is ignored; the ledger list below holds a single "first d-a".
  harness.player.reportFirst("speech-dynamic:99");  // another attempt's receipt
  harness.player.reportFirst(receipt);
  harness.player.reportDrained(receipt);
  EXPECT_FALSE(harness.outcomeOf("a")) << "the stream has not ended";
  // The drain just reported had left the player idle. It is made busy again so that the completion
  // arrives while audio is still playing, and a second drain must settle the attempt.
  harness.player.idle = false;
  harness.renderer.finish();
  EXPECT_FALSE(harness.outcomeOf("a")) << "the player is still busy";
  harness.player.reportDrained(receipt);
  EXPECT_EQ(harness.outcomeOf("a"), Said::spoken);
  // The next attempt begins within the same call that settled the first one, so the lane never
  // counts as drained in between.
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "b");
  EXPECT_EQ(harness.drains, 0) << "b is playing";
  harness.speakActive();
  EXPECT_EQ(harness.outcomeOf("b"), Said::spoken);
  EXPECT_EQ(harness.drains, 1);
  // Speaking still drops to false between the two, although the second starts at once.
  EXPECT_EQ(harness.speakingChanges, (std::vector<bool>{true, false, true, false}));
  // "started d-a" comes only after "enqueue d-b", so beginning an attempt is not yet recorded as
  // playback. It appears once although two chunks were played.
  EXPECT_EQ(ledger.calls, (std::vector<std::string>{
                              "enqueue d-a", "begin d-a", "enqueue d-b", "started d-a system-default-output",
                              "first d-a", "spoken d-a", "begin d-b", "started d-b system-default-output", "first d-b",
                              "spoken d-b"}));
  EXPECT_TRUE(coordinator.syntheticSpeechLaneIsFullyDrained());
}

// Every way an attempt fails, the code the ledger receives and the outcome.
TEST(SpeechPlaybackTest, FailureCodesAndOutcomes) {
  // Each script gets the harness and the active attempt's receipt. `preserve` decides the expected
  // outcome: the one preserved case ends deferred, the others failed.
  struct Case {
    const char* name;
    bool preserve;
    std::function<void(CoordinatorHarness&, const std::string& receipt)> script;
    std::string code;
    Said outcome;
  } const cases[] = {
      {"renderer error", false, [](auto& h, auto&) { h.renderer.finish(false); }, "tts_stream_failed", Said::failed},
      {"renderer error after audio was heard", false,
       [](auto& h, auto& r) {
         // Even after a heard sample the outcome is failed, not uncertain, because the player
         // double proves the stop at once.
         h.renderer.chunk(testing::pcmOf(10));
         h.player.reportFirst(r);
         h.renderer.finish(false);
       },
       "tts_stream_failed", Said::failed},
      {"no audio", true, [](auto& h, auto&) { h.renderer.finish(); }, "tts_empty_stream", Said::deferred},
      {"silent audio, drain last", false,
       [](auto& h, auto& r) {
         // The completion meets a busy player and settles nothing; the inaudible drain then
         // decides.
         h.renderer.chunk(testing::pcmOf(10, 0));
         h.renderer.finish();
         h.player.reportDrained(r, false);
       },
       "tts_silent_stream", Said::failed},
      {"silent audio, completion last", false,
       [](auto& h, auto& r) {
         // The same events the other way round: the drain comes while the stream is open, so the
         // verdict waits for the completion.
         h.renderer.chunk(testing::pcmOf(10, 0));
         h.player.reportDrained(r, false);
         h.renderer.finish();
       },
       "tts_silent_stream", Said::failed},
      {"player refuses", false,
       [](auto& h, auto&) {
         // Zero recorded chunks already reach a limit of 0, so the first chunk is refused.
         h.player.refuseAfter = 0;
         h.renderer.chunk(testing::pcmOf(10));
       },
       "playback_high_water", Said::failed},
      {"mode changes mid-stream", false,
       [](auto& h, auto&) {
         // The first chunk passes under the old mode. The change is noticed when the second one
         // arrives.
         h.renderer.chunk(testing::pcmOf(10));
         h.policy.generation = 2;
         h.renderer.chunk(testing::pcmOf(10));
       },
       "audio_policy_revoked", Said::failed},
      {"render stall of the dynamic audio", false,
       [](auto& h, auto& r) {
         h.renderer.chunk(testing::pcmOf(10));
         h.player.stalled(PlaybackStallReceipt{r, 1, 3});
       },
       "playback_render_stalled", Said::failed},
      {"ledger refuses the first sample", false,
       [](auto& h, auto& r) {
         // The chunk is accepted; the failure comes when the ledger throws on the first-sample
         // receipt.
         h.renderer.chunk(testing::pcmOf(10));
         h.player.reportFirst(r);
       },
       "delivery_ledger_sample_failed", Said::failed},
  };
  for (const auto& c : cases) {
    testing::RecordingLedger ledger;
    CoordinatorHarness harness(&ledger);
    // Set here because the scripts can reach only the harness, not the ledger.
    if (c.code == "delivery_ledger_sample_failed") ledger.refusing = {"first"};
    harness.coordinator->enqueueInternal(tracked("a", c.preserve));
    harness.coordinator->enqueueInternal(tracked("next"));
    c.script(harness, harness.coordinator->active()->dynamicSampleReceiptID);
    EXPECT_EQ(harness.outcomeOf("a"), c.outcome) << c.name;
    // The whole list is searched because the next announcement may already have added entries
    // after the failure.
    EXPECT_NE(std::find(ledger.calls.begin(), ledger.calls.end(), "fail d-a " + c.code), ledger.calls.end())
        << c.name << ": " << ::testing::PrintToString(ledger.calls);
    // One stop and one cancel are expected in every case, also where the renderer had ended the
    // stream by itself.
    EXPECT_EQ(harness.player.stops, 1) << c.name;
    EXPECT_EQ(harness.renderer.cancels, 1) << c.name;
    // The second announcement was queued under generation 1 and the policy now says 2, so it may
    // not start either.
    if (c.code == "audio_policy_revoked") {
      // The new mode voided the next one's authorization too.
      EXPECT_EQ(harness.outcomeOf("next"), Said::dropped) << c.name;
    } else {
      ASSERT_TRUE(harness.coordinator->active()) << c.name;
      EXPECT_EQ(harness.coordinator->active()->queued.announcement.correlationID, "next") << c.name;
    }
    // None of these failures is tried again, not even the preserved one, which is deferred
    // straight away.
    EXPECT_EQ(harness.coordinator->scheduledRetryCount(), 0u) << c.name;
  }
}

// The renderer fell behind: a generation ran dry before any of it was heard while the rest of the utterance still
// waits in the player. That drain is not the stream's silent end; the utterance is spoken once the rest is heard.
TEST(SpeechPlaybackTest, AnUnderrunDrainWithAudioStillInThePlayerIsNotTheEnd) {
  testing::RecordingLedger ledger;
  CoordinatorHarness harness(&ledger);
  harness.coordinator->enqueueInternal(tracked("a"));
  const auto receipt = harness.coordinator->active()->dynamicSampleReceiptID;
  harness.renderer.chunk(testing::pcmOf(2));
  harness.renderer.chunk(testing::pcmOf(2'400));
  harness.renderer.finish();
  // Calls the callback directly instead of `reportDrained`, which would mark the player idle. The
  // busy player is what shows that audio is still waiting, as the stream has already completed.
  harness.player.drained(receipt, false);
  EXPECT_FALSE(harness.outcomeOf("a")) << ::testing::PrintToString(ledger.calls);
  harness.player.reportFirst(receipt);
  EXPECT_FALSE(harness.outcomeOf("a")) << "spoken only once the rest drained";
  harness.player.reportDrained(receipt);
  EXPECT_EQ(harness.outcomeOf("a"), Said::spoken);
  EXPECT_EQ(ledger.calls.back(), "spoken d-a");
}

TEST(SpeechPlaybackTest, AnUnprovenStopAfterTheFirstSampleIsUncertainAndStartsNothing) {
  CoordinatorHarness harness;
  // Stops are now parked, so the attempt stays in its settling phase until the test answers.
  harness.player.muteAtOnce = false;
  auto& coordinator = *harness.coordinator;
  coordinator.enqueueInternal(CoordinatorHarness::announcement("a"));
  coordinator.enqueueInternal(CoordinatorHarness::announcement("b"));
  const auto receipt = coordinator.active()->dynamicSampleReceiptID;
  harness.renderer.chunk(testing::pcmOf(10));
  harness.player.reportFirst(receipt);
  coordinator.failActive("delivery_watchdog_timeout", std::nullopt, std::nullopt, std::nullopt);
  // A second failure during settling changes nothing; one answered stop below is enough to settle
  // the attempt.
  coordinator.failActive("playback_high_water", std::nullopt, std::nullopt, std::nullopt);  // already settling
  // The scripted renderer still holds its callback, so this imitates a chunk that arrives after
  // the failure. It must not reach the player.
  harness.renderer.chunk(testing::pcmOf(10));
  EXPECT_EQ(harness.player.played.size(), 1u) << "admission closed";
  EXPECT_TRUE(coordinator.physicalStopPending());
  harness.player.answerStop(false);
  // The first sample was heard and silence was not proven, so the coordinator can claim neither
  // spoken nor failed.
  EXPECT_EQ(harness.outcomeOf("a"), Said::deliveryUncertain);
  EXPECT_FALSE(coordinator.active());
  EXPECT_EQ(harness.queuedIDs(), std::vector<std::string>{"b"}) << "nothing starts after an unproven mute";
  // Without a mute receipt the output still counts as active, and this is why the second
  // announcement stays queued.
  EXPECT_TRUE(coordinator.actualSpeechOutputActive());
  EXPECT_EQ(coordinator.scheduledRetryCount(), 0u);
}

// The preserved announcement "a" is admitted, starts to render, and its 90 s watchdog fires.
void timeOutPreservedAttempt(CoordinatorHarness& harness) {
  harness.coordinator->enqueueInternal(tracked("a", true));
  harness.renderer.chunk(testing::pcmOf(10));
  // Audio was accepted but no first sample or drain is reported, so the attempt can neither finish
  // nor fail before the timeout.
  harness.clock.advance(90s);
  harness.main.runUntilIdle();
}

// The attempts each priority gets in all when its watchdog keeps firing, within the window since it was first
// queued: progress and a milestone are never tried twice.
TEST(SpeechPlaybackTest, EachPriorityIsAttemptedAtMostItsBudgetOfTimes) {
  using Priority = SpeechQueuePriority;
  // (An answer's first words start only behind their confirmation phrase: FirstTalkWaitsForTheConfirmationPhrase.)
  const std::vector<std::pair<Priority, int>> budgets{{Priority::routineProgress, 1}, {Priority::milestone, 1},
                                                       {Priority::accepted, 2},        {Priority::terminal, 3},
                                                       {Priority::interaction, 3}};
  for (const auto& [priority, budget] : budgets) {
    SCOPED_TRACE(static_cast<int>(priority));
    CoordinatorHarness harness;
    auto& coordinator = *harness.coordinator;
    // Preserving is what makes the last outcome deferred once the attempts are used up.
    auto announcement = tracked("a", true);
    announcement.priority = priority;
    coordinator.enqueueInternal(announcement);
    int attempts = 0;
    // The limit of 5 lies above the largest budget of 3, so a coordinator that retried without end
    // would fail the comparison below instead of hanging the test.
    while (coordinator.active() && attempts < 5) {
      ++attempts;
      // One round is a chunk, the 90 s timeout and the 500 ms wait for the retry. With a budget of
      // 2, round one schedules a retry that becomes active, round two schedules none, and the loop
      // ends with `attempts` at 2.
      harness.renderer.chunk(testing::pcmOf(10));
      harness.clock.advance(90s);
      harness.main.runUntilIdle();
      harness.clock.advance(500ms);
      harness.main.runUntilIdle();
    }
    EXPECT_EQ(attempts, budget);
    EXPECT_EQ(harness.outcomeOf("a"), Said::deferred);
  }
}

TEST(SpeechPlaybackTest, TheWatchdogRetriesAPreservedAnnouncementWithinItsBudget) {
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;
  timeOutPreservedAttempt(harness);
  // No outcome is reported while a retry waits; the announcement settles once, after its last
  // attempt.
  EXPECT_FALSE(harness.outcomeOf("a"));
  EXPECT_EQ(coordinator.scheduledRetryCount(), 1u);
  EXPECT_FALSE(coordinator.syntheticSpeechLaneIsFullyDrained()) << "a retry is pending";
  harness.clock.advance(500ms);
  harness.main.runUntilIdle();
  ASSERT_TRUE(coordinator.active());
  // The retry counts as the second attempt and carries sequence 2, although only one announcement
  // was enqueued.
  EXPECT_EQ(coordinator.active()->queued.attemptNumber, 2);
  EXPECT_EQ(coordinator.active()->queued.sequence, 2u);
  harness.speakActive();
  EXPECT_EQ(harness.outcomeOf("a"), Said::spoken);
  // The retry is rendered anew; audio from the first attempt is not reused.
  EXPECT_EQ(harness.renderer.renderings.size(), 2u);
}

// A retry that falls due after the voice was lost or the policy moved on is settled where it waited: it never joins
// the queue behind the announcement that plays meanwhile.
TEST(SpeechPlaybackTest, ADueRetryIsCheckedForOwnershipAndPolicyBeforeItIsQueued) {
  const struct {
    const char* name;
    std::function<void(CoordinatorHarness&)> change;
  } cases[] = {
      {"voice lost", [](CoordinatorHarness& h) { h.coordinator->setOutputSuspendedForOwnership(true); }},
      {"policy changed", [](CoordinatorHarness& h) { h.policy.generation = 2; }},
  };
  for (const auto& c : cases) {
    CoordinatorHarness harness;
    auto& coordinator = *harness.coordinator;
    timeOutPreservedAttempt(harness);
    ASSERT_EQ(coordinator.scheduledRetryCount(), 1u) << c.name;
    // The waiting retry does not hold the lane, so this one starts at once and is active when the
    // retry falls due.
    coordinator.enqueueInternal(tracked("b"));
    ASSERT_TRUE(coordinator.active()) << c.name;
    // The change must come before the clock moves, so that the retry falls due under the new
    // conditions.
    c.change(harness);
    harness.clock.advance(500ms);
    harness.main.runUntilIdle();
    // It settles as deferred because it was preserved. The empty queue shows that it was not put
    // back behind the playing one.
    EXPECT_EQ(harness.outcomeOf("a"), Said::deferred) << c.name;
    EXPECT_TRUE(coordinator.queue().empty()) << c.name;
    EXPECT_EQ(coordinator.scheduledRetryCount(), 0u) << c.name;
  }
}

// A cached lead-in plays first; the rendered audio waits behind it, bounded, and follows it in order.
TEST(SpeechPlaybackTest, RenderedAudioWaitsBehindTheLeadIn) {
  testing::ScriptedFixedPhrases fixed;
  fixed.voice = testing::voiceFor("en");
  // The asset is keyed by the speech kind, so the announcement below must be of the kind
  // `completed` for this lead-in to be found.
  fixed.cached.emplace_back(FixedSpeechAsset::leadIn(SpeechKind::completed), testing::pcmOf(50, 7));
  testing::RecordingLedger ledger;
  const auto started = [](CoordinatorHarness& harness) {
    auto a = tracked("a");
    a.kind = SpeechKind::completed;
    harness.coordinator->enqueueInternal(a);
  };
  {
    CoordinatorHarness harness(&ledger, &fixed);
    started(harness);
    const auto& active = *harness.coordinator->active();
    ASSERT_EQ(active.leadInSampleReceiptID, "speech-lead:1");
    ASSERT_EQ(harness.player.played.size(), 1u);
    EXPECT_EQ(harness.player.played[0].sampleReceiptID, "speech-lead:1");
    // 100,000 samples are 200,000 bytes and 92,000 more add 184,000, which makes exactly 384,000.
    // The bound itself is still accepted.
    harness.renderer.chunk(testing::pcmOf(100'000, 1));
    harness.renderer.chunk(testing::pcmOf(92'000, 2));  // 384,000 bytes held in all
    // The completion arrives while the lead-in plays and must not settle the attempt, since
    // rendered audio is still held back.
    harness.renderer.finish();
    EXPECT_EQ(harness.player.played.size(), 1u);
    harness.player.reportFirst("speech-lead:1");
    // The lead-in's drain releases the held chunks in order, so the player's count goes from 1 to
    // 3.
    harness.player.reportDrained("speech-lead:1");
    ASSERT_EQ(harness.player.played.size(), 3u);
    EXPECT_EQ(harness.player.played[1].pcm, testing::pcmOf(100'000, 1));
    EXPECT_EQ(harness.player.played[2].sampleReceiptID, "speech-dynamic:1");
    const auto receipt = harness.coordinator->active()->dynamicSampleReceiptID;
    harness.player.reportFirst(receipt);
    harness.player.reportDrained(receipt);
    EXPECT_EQ(harness.outcomeOf("a"), Said::spoken);
  }
  // One byte over the bound, in a second chunk or in a single one.
  for (const std::size_t held : {384'000u, 0u}) {
    // The ledger is shared by the rounds. Without clearing it, a failure logged in the first would
    // satisfy the search in the second.
    ledger.calls.clear();
    CoordinatorHarness harness(&ledger, &fixed);
    started(harness);
    if (held > 0) harness.renderer.chunk(Bytes(held, 1));
    harness.renderer.chunk(Bytes(384'001 - held, 1));
    EXPECT_EQ(harness.outcomeOf("a"), Said::failed) << held;
    EXPECT_NE(std::find(ledger.calls.begin(), ledger.calls.end(), "fail d-a tts_lead_buffer_high_water"),
              ledger.calls.end())
        << held;
  }
  {
    CoordinatorHarness harness(&ledger, &fixed);
    started(harness);
    // A lead-in alone does not count as the announcement, so an empty rendering fails once the
    // lead-in has drained.
    harness.renderer.finish();  // ends while the lead-in plays, with nothing rendered
    harness.player.reportDrained("speech-lead:1");
    EXPECT_EQ(harness.outcomeOf("a"), Said::failed);
  }
}

// A first-talk announcement without a voice is the truthful confirmation phrase: until the phrase is ready it
// holds the queue; once cached it plays without rendering.
TEST(SpeechPlaybackTest, FirstTalkWaitsForTheConfirmationPhrase) {
  testing::ScriptedFixedPhrases fixed;
  fixed.voice = testing::voiceFor("en");
  CoordinatorHarness harness(nullptr, &fixed);
  auto& coordinator = *harness.coordinator;
  coordinator.enqueueInternal(CoordinatorHarness::announcement("first", Priority::firstTalk));
  coordinator.enqueueInternal(CoordinatorHarness::announcement("later", Priority::routineProgress));
  // The phrase is requested but not cached, so the first-talk entry stays at the head and blocks
  // the later one even though the lane is free.
  EXPECT_FALSE(coordinator.active()) << "nothing behind it starts";
  EXPECT_EQ(fixed.ensured, std::vector<FixedSpeechAsset>{FixedSpeechAsset::confirmation()});

  fixed.cached.emplace_back(FixedSpeechAsset::confirmation(), testing::pcmOf(60, 9));
  // The phrase double never notifies the queue, so the start has to be asked for by hand.
  coordinator.startNextIfNeeded();
  ASSERT_TRUE(coordinator.active());
  // The cached phrase uses the ordinary dynamic receipt but never reaches the renderer. That is
  // why the first sample and the drain suffice below, with no `finish`.
  EXPECT_TRUE(harness.renderer.renderings.empty());
  ASSERT_EQ(harness.player.played.size(), 1u);
  EXPECT_EQ(harness.player.played[0].sampleReceiptID, "speech-dynamic:1");
  harness.player.reportFirst("speech-dynamic:1");
  harness.player.reportDrained("speech-dynamic:1");
  EXPECT_EQ(harness.outcomeOf("first"), Said::spoken);
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "later");

  // Given up: the waiting first-talk entries are dropped and the rest goes on.
  CoordinatorHarness stuck(nullptr, &fixed);
  // The phrase double is shared with the first harness; unless it is emptied here, the phrase
  // would be ready and nothing would wait.
  fixed.cached.clear();
  stuck.coordinator->enqueueInternal(CoordinatorHarness::announcement("first", Priority::firstTalk));
  stuck.coordinator->enqueueInternal(CoordinatorHarness::announcement("later"));
  stuck.coordinator->settleQueuedAnnouncementsWaitingFor(FixedSpeechAsset::confirmation());
  EXPECT_EQ(stuck.outcomeOf("first"), Said::dropped);
  ASSERT_TRUE(stuck.coordinator->active());
  EXPECT_EQ(stuck.coordinator->active()->queued.announcement.correlationID, "later");
}

TEST(SpeechPlaybackTest, HeadsThatMayNoLongerBeHeardLeaveTheQueue) {
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;
  // Suspending the output keeps both announcements queued, so the lease can be revoked while its
  // entry is still waiting.
  coordinator.setOutputSuspendedForCapture(true);
  auto lease = testing::projectionLease();
  auto leased = CoordinatorHarness::announcement("leased", Priority::interaction);
  leased.responseProjectionLease = lease;
  leased.preserveIfInterrupted = true;
  auto plain = CoordinatorHarness::announcement("plain");
  plain.preserveIfInterrupted = true;
  coordinator.enqueueInternal(leased);
  coordinator.enqueueInternal(plain);
  lease->revoke();
  coordinator.setOutputSuspendedForCapture(false);
  coordinator.startNextIfNeeded();
  // The revoked entry is deferred because it was preserved, and the queue moves on to the next one
  // in the same pass.
  EXPECT_EQ(harness.outcomeOf("leased"), Said::deferred);
  ASSERT_TRUE(coordinator.active());
  EXPECT_EQ(coordinator.active()->queued.announcement.correlationID, "plain");

  // No voice for the language: dropped at the start, the next one tried.
  CoordinatorHarness voiceless;
  // Set before enqueueing, because with a free lane the voice is looked up during that call.
  voiceless.resolvesVoices = false;
  voiceless.coordinator->enqueueInternal(CoordinatorHarness::announcement("a"));
  EXPECT_EQ(voiceless.outcomeOf("a"), Said::dropped);
  // The attempt was given up before any speech began, so no speaking change is reported.
  EXPECT_TRUE(voiceless.speakingChanges.empty());
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Early semantic speech: its tracker learns the attempt's binding, the first audible sample and the spoken drain,
// in that order; a refused receipt fails the attempt without a spoken ledger receipt.
TEST(SpeechPlaybackTest, TheSemanticTrackerFollowsTheAttempt) {
  for (const bool refuseSpoken : {false, true}) {
    testing::RecordingLedger ledger;
    CoordinatorHarness harness(&ledger);
    // The text must equal the announcement's default text, since the scripted authority accepts an
    // exact match only.
    auto authority = std::make_shared<testing::ScriptedAuthority>("The build finished.");
    if (refuseSpoken) authority->tracker.refusing = {"spoken"};
    auto a = tracked("a");
    a.semanticResponseAuthority = authority;
    harness.coordinator->enqueueInternal(a);
    harness.speakActive();
    EXPECT_EQ(harness.outcomeOf("a"), refuseSpoken ? Said::failed : Said::spoken);
    // The same binding is expected twice, with the same receipt and generation, so a tracker has
    // to accept a repeated bind.
    const std::vector<std::string> receipts{"bind speech-dynamic:1 3", "bind speech-dynamic:1 3",
                                            "first speech-dynamic:1", "spoken speech-dynamic:1"};
    auto calls = authority->tracker.calls;
    // After a refusal the coordinator may log further calls while it settles, so only the first
    // four are compared. A shorter list would be padded with empty strings and fail the
    // comparison.
    if (refuseSpoken) calls.resize(receipts.size());
    EXPECT_EQ(calls, receipts) << refuseSpoken;
    const bool receipted = std::find(ledger.calls.begin(), ledger.calls.end(), "spoken d-a") != ledger.calls.end();
    // A refused spoken receipt leaves no "spoken d-a" in the ledger, so the ledger never claims a
    // delivery that the tracker rejected.
    EXPECT_EQ(receipted, !refuseSpoken);
  }
}

}  // namespace
}  // namespace roridud
