/*
 * Checks a response stream from its opening to the speech left over after sealing. Deltas go in
 * one by one, and at most the first clause comes out early, together with a playback tracker; the
 * final and the sealed envelope then close the stream and yield a reconciliation. The stream, its
 * early clause and the sealed speech depend on one lease, so a revocation at any stage withdraws
 * them together. Playback outcomes recorded on the tracker later decide how much of the sealed
 * text is still said. Receipts must therefore be recorded on the tracker that came with the
 * clause, and finalizing comes after the last delta.
 */
#include <gtest/gtest.h>

#include "SemanticSpeechFixture.hpp"
#include "base/async/ManualClock.hpp"
#include "semanticspeech/SemanticSpeechReconciliation.hpp"

namespace roridud::semantic_speech_test {
namespace {

using namespace std::chrono_literals;
using Code = SemanticResponseStreamError::Code;
using Revocation = SemanticResponseStreamRevocation;
using Phase = SemanticResponseSpeechLease::Phase;
using FinalKind = SemanticResponseFinalSpeech::Kind;
using Disposition = SemanticSpeechReconciliationDisposition::Kind;

// An answer being streamed: the round, its stream, and every delta's result in order.
struct Streamed {
  // The stream is opened from the round, so the round must stay declared before it: members are
  // built in declaration order, whatever the initializer list says.
  explicit Streamed(const json::Value& planChanges = json::Value::object(),
                    std::optional<AgentLoopRequestedSurface> surfaceOverride = std::nullopt)
      : round(planChanges, surfaceOverride), stream(round.open()) {}

  // Mode and environment can be replaced for a single delta, to imitate a change in mid-answer.
  // The text is added even if the stream then throws, so finalize makes sense only after accepted
  // deltas.
  SemanticResponseDeltaResult accept(const std::string& text, ResponseModeSnapshot mode = kMode,
                                     ResponseEnvironment environment = safeEnvironment()) {
    text_ += text;
    return stream.accept(round.builder.delta(text), mode, kEpoch, environment);
  }

  // Final and envelope are both built from the collected text and therefore agree. Tests that need
  // a disagreement build the two themselves.
  SemanticResponseFinalization finalize(ResponseSpeechProjection speech = ResponseSpeechProjection::full,
                                        std::optional<std::string> summary = std::nullopt,
                                        ResponseContentShape shape = ResponseContentShape::shortText) {
    return stream.finalize(round.builder.final(AgentLoopFinalStatus::completed, text_), round.seal(text_, summary),
                           deliveryPlan(speech), shape, kMode, kEpoch, safeEnvironment());
  }

  Round round;
  SemanticResponseStream stream;
  std::string text_;
};

// Compares the whole error, not just its code, so the reason carried by a revocation error is
// checked too. An exception of another type is not caught here and fails the test.
void expectError(const std::function<void()>& call, SemanticResponseStreamError expected) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << expected.what();
  } catch (const SemanticResponseStreamError& error) {
    EXPECT_EQ(error, expected) << error.what();
  }
}

TEST(SemanticResponseStreamTest, OnlyTheFirstClauseOfTheAnswerIsHandedOutEarly) {
  Streamed answer;
  // Three complete sentences arrive in one delta, yet only the first is handed out, without the
  // space after it.
  const auto first = answer.accept("The sky is blue. It scatters light. Sunsets are red. ");
  ASSERT_TRUE(first.earlySpeech.has_value());
  EXPECT_EQ(first.earlySpeech->exactCanonicalPrefix, "The sky is blue.");
  EXPECT_EQ(first.earlySpeech->clauseSequence, 1U);
  EXPECT_EQ(first.earlySpeech->responseID, "answer-" + kTurn + "-7");
  // The lease and the clause must share one tracker; otherwise playback receipts and a revocation
  // would end up on different objects.
  EXPECT_EQ(answer.stream.authority()->earlyPlaybackTracker(), first.earlySpeech->playbackTracker);
  // Also a complete clause, but the one early slot is used up.
  EXPECT_TRUE(answer.accept("And more. ").buffered());
}

TEST(SemanticResponseStreamTest, AFirstClauseThatIsNotSafeToSayEarlyDisablesEarlySpeechForTheAnswer) {
  // In the first four rows the opening clause is harmless in itself. What follows it in the same
  // delta rules it out, so the check has to look past the end of the clause.
  const char* cases[] = {
      "Sure. Your password: ",   // a credential label waiting for its value
      "好的。密码是",             // the same in Chinese
      "Okay. Then run: ",         // a command label
      "Okay. make && ",           // a shell line that continues
      "Hello  there. ",           // the clause stream normalizes it: not the raw beginning of the answer
      "Look in /etc/shadow. ",    // the clause itself is unsafe
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Streamed answer;
    EXPECT_TRUE(answer.accept(text).buffered());
    // This clause would do as an early one in a new answer. It is buffered because the decision
    // holds for the whole answer, not for one clause.
    EXPECT_TRUE(answer.accept("Fine. ").buffered());
    // Giving up early speech is not a revocation: the stream goes on taking deltas.
    EXPECT_EQ(answer.stream.authority()->state().phase, Phase::streaming);
  }
}

TEST(SemanticResponseStreamTest, AnswersThatMayNotSpeakEarlyOnlyBuffer) {
  struct Case {
    const char* name;
    json::Value plan;
    std::optional<AgentLoopRequestedSurface> surface;
    ResponseEnvironment environment;
    ResponseSensitivity sensitivity;
  };
  ResponseEnvironment noIdentity = safeEnvironment();
  // Only the identity is removed, so the missing identity is the one thing that can hold back the
  // clause in that row.
  noIdentity.audioRouteIdentity.reset();
  const Case cases[] = {
      {"text surface asked by the plan", {{"requested_surface", "text"}}, std::nullopt, safeEnvironment(),
       ResponseSensitivity::personal},
      {"text surface forced by the request", json::Value::object(), AgentLoopRequestedSurface::text, safeEnvironment(),
       ResponseSensitivity::personal},
      {"secret answer", json::Value::object(), std::nullopt, safeEnvironment(), ResponseSensitivity::secret},
      {"route without identity", json::Value::object(), std::nullopt, noIdentity, ResponseSensitivity::personal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round round(c.plan, c.surface);
    // Opening succeeds in all these cases; the limit shows only in the result of the delta. Round,
    // open and accept get the same environment, since a change between them would revoke the
    // stream instead of buffering.
    SemanticResponseStream stream(round.open(c.environment, c.sensitivity));
    EXPECT_TRUE(stream.accept(round.builder.delta("Hello. "), kMode, kEpoch, c.environment).buffered());
  }
  // The fixture route's lease is bound to the fixture identity.
  const Round round;
  EXPECT_EQ(SemanticResponseStream(round.open(noIdentity)).authority()->audioRouteIdentity, std::string(64, '0'));
}

TEST(SemanticResponseStreamTest, ABrokenDeltaRevokesTheAnswerForGoodWithItsFirstReason) {
  struct Case {
    const char* name;
    std::function<void(Streamed&)> breakIt;
    SemanticResponseStreamError error;
    Revocation reason;
  };
  // The first two rows break the numbering of deltas, the last two the conditions the answer was
  // opened under. Numbering faults raise a plain protocol error, while changed conditions raise a
  // revocation error that names its reason.
  const Case cases[] = {
      {"index one ahead",
       [](Streamed& s) {
         // Starts from a valid delta and moves one counter by one, so that nothing else in it can
         // be the cause.
         auto delta = s.round.builder.delta("x");
         ++delta.index;
         (void)s.stream.accept(delta, kMode, kEpoch, safeEnvironment());
       },
       SemanticResponseStreamError(Code::protocolViolation), Revocation::protocolViolation},
      {"sequence one ahead",
       [](Streamed& s) {
         auto delta = s.round.builder.delta("x");
         ++delta.sequence;
         (void)s.stream.accept(delta, kMode, kEpoch, safeEnvironment());
       },
       SemanticResponseStreamError(Code::protocolViolation), Revocation::protocolViolation},
      {"same mode, new generation", [](Streamed& s) { (void)s.accept("x", {ResponseMode::automatic, 4}); },
       SemanticResponseStreamError::revokedWith(Revocation::modeGenerationChanged), Revocation::modeGenerationChanged},
      {"another route generation, still safe",
       [](Streamed& s) {
         // Every field that makes the environment safe is kept. A new route generation is enough,
         // because the answer is tied to the route it was opened on.
         auto environment = safeEnvironment();
         environment.audioRouteGeneration = 5;
         (void)s.accept("x", kMode, environment);
       },
       SemanticResponseStreamError::revokedWith(Revocation::environmentBecameUnsafe),
       Revocation::environmentBecameUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed answer;
    // An early clause has to be out before the fault, so that the test can see its tracker and its
    // authorization being withdrawn.
    const auto early = answer.accept("Hello. ");
    ASSERT_TRUE(early.earlySpeech);
    expectError([&] { c.breakIt(answer); }, c.error);
    EXPECT_EQ(answer.stream.authority()->state(), (SemanticResponseSpeechLease::State{Phase::revoked, c.reason}));
    EXPECT_EQ(early.earlySpeech->playbackTracker->terminal(), std::optional<SemanticEarlyPlaybackTerminal>(c.reason));
    // Later deltas report the stored reason as a revocation, even where the first error was a
    // plain protocol error.
    expectError([&] { (void)answer.accept("y"); }, SemanticResponseStreamError::revokedWith(c.reason));
    // The values passed are the ones the answer was opened with, so the refusal comes from the
    // lease and not from a mismatch.
    EXPECT_FALSE(early.earlySpeech->isAuthorized(kMode, kEpoch, safeEnvironment(), voice()));
  }
}

TEST(SemanticResponseStreamTest, TheStreamedTextIsBoundedAtExactlyItsLimit) {
  Streamed answer;
  // Each piece is as large as one delta may be and has no sentence end, so no clause is completed
  // on the way.
  const std::string piece(AgentLoopResponseDeltaEvent::maximumDeltaBytes, 'a');
  // The division is whole-number, so the pieces fill the limit exactly only while it is a multiple
  // of the delta size. If either constant changes so that a remainder is left, the single byte
  // after the loop would still fit and the test would fail.
  for (std::size_t i = 0; i < SemanticResponseStream::maximumCanonicalTextBytes / piece.size(); ++i) {
    ASSERT_NO_THROW((void)answer.accept(piece)) << i;
  }
  expectError([&] { (void)answer.accept("a"); }, SemanticResponseStreamError(Code::protocolViolation));
  EXPECT_EQ(answer.stream.authority()->state().revocation, Revocation::protocolViolation);
}

TEST(SemanticResponseStreamTest, AFinalOrEnvelopeThatDisagreesWithTheStreamRevokesIt) {
  struct Case {
    const char* name;
    // Changes the gateway's valid final (the builder forms receipts only for valid ones).
    std::function<void(AgentLoopResponseFinalEvent&)> change;
    // The plan asks for both surfaces; the envelope is sealed for voice alone.
    bool askBoth;
    Code code;
    Revocation reason;
  };
  // \"Hello. World!\" differs from the streamed text in its last character only, so the texts have
  // to match exactly and not just in length or beginning. In the last row the final is untouched
  // and the envelope is at fault, which has its own code and reason.
  const Case cases[] = {
      {"requires a tool", [](auto& e) { e.status = AgentLoopFinalStatus::requiresTool; }, false, Code::finalMismatch,
       Revocation::finalMismatch},
      {"without text", [](auto& e) { e.canonicalText.reset(); }, false, Code::finalMismatch, Revocation::finalMismatch},
      {"another text", [](auto& e) { e.canonicalText = "Hello. World!"; }, false, Code::finalMismatch,
       Revocation::finalMismatch},
      {"envelope for voice where the plan asked for both", [](auto&) {}, true, Code::sealedEnvelopeMismatch,
       Revocation::sealedEnvelopeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed answer(c.askBoth ? json::Value{{"requested_surface", "both"}} : json::Value::object());
    const auto early = answer.accept("Hello. ");
    (void)answer.accept("World.");
    AgentLoopResponseFinalEvent final = answer.round.builder.final(AgentLoopFinalStatus::completed, "Hello. World.");
    // Altered after it was built, so the final begins as one that agrees with the stream and the
    // row's change is its only fault.
    c.change(final);
    const ResponseEnvelope envelope = answer.round.seal("Hello. World.", std::nullopt, ResponseDeliveryHint::voice);
    expectError(
        [&] {
          (void)answer.stream.finalize(final, envelope, deliveryPlan(ResponseSpeechProjection::full),
                                       ResponseContentShape::shortText, kMode, kEpoch, safeEnvironment());
        },
        SemanticResponseStreamError(c.code));
    EXPECT_EQ(answer.stream.authority()->state().revocation, c.reason);
    // A failure at sealing reaches the clause that was already handed out: its tracker ends with
    // the same reason as the lease.
    EXPECT_EQ(early.earlySpeech->playbackTracker->terminal(), std::optional<SemanticEarlyPlaybackTerminal>(c.reason));
  }
}

TEST(SemanticResponseStreamTest, TheSealedSpeechIsSplitIntoWhatWasSpokenEarlyAndTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    ResponseSpeechProjection speech;
    // Set only where the row plans a summary; the summary then takes the place of the full text as
    // the speech to be split.
    std::optional<std::string> summary;
    ResponseContentShape shape;
    FinalKind kind;
    bool reconciled;
    std::optional<std::string> rest;
  };
  // A summary is sealed only for a long or structured answer.
  const Case cases[] = {
      {"full, rest to say", {"Hello. ", "World."}, ResponseSpeechProjection::full, std::nullopt,
       ResponseContentShape::shortText, FinalKind::suppressSealedSpeech, true, " World."},
      {"the clause was the whole answer", {"Hello. ", " \n"}, ResponseSpeechProjection::full, std::nullopt,
       ResponseContentShape::shortText, FinalKind::suppressSealedSpeech, true, std::nullopt},
      {"summary that continues the clause", {"Hello. ", "World. Again.\nTwo\nThree"}, ResponseSpeechProjection::summary,
       "Hello. World.", ResponseContentShape::longOrStructured, FinalKind::suppressSealedSpeech, true, " World."},
      {"summary that does not begin with the clause", {"Hello. ", "World. Again.\nTwo\nThree"}, ResponseSpeechProjection::summary,
       "World.", ResponseContentShape::longOrStructured, FinalKind::suppressSealedSpeech, false, std::nullopt},
      {"no speech planned", {"Hello. ", "World."}, ResponseSpeechProjection::none, std::nullopt,
       ResponseContentShape::shortText, FinalKind::suppressSealedSpeech, false, std::nullopt},
      {"nothing spoken early", {"Hello", " world"}, ResponseSpeechProjection::full, std::nullopt,
       ResponseContentShape::shortText, FinalKind::useSealedDelivery, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed answer;
    for (const auto& delta : c.deltas) (void)answer.accept(delta);
    const auto finalization = answer.finalize(c.speech, c.summary, c.shape);
    EXPECT_EQ(finalization.speech.kind, c.kind);
    EXPECT_EQ(finalization.suppressStandardSealedSpeech, c.kind == FinalKind::suppressSealedSpeech);
    ASSERT_EQ(finalization.reconciliation != nullptr, c.reconciled);
    // Rows without a reconciliation hold a null pointer, which the checks below would dereference.
    if (!c.reconciled) continue;
    const auto& continuation = finalization.reconciliation->continuation();
    // Has to be an ASSERT: the expected text is dereferenced next and must exist whenever the
    // continuation does.
    ASSERT_EQ(continuation.has_value(), c.rest.has_value());
    if (continuation) {
      EXPECT_EQ(continuation->text, *c.rest);
      EXPECT_EQ(continuation->alreadySpokenExactPrefix, "Hello.");
      EXPECT_TRUE(continuation->isAuthorized(kMode, kEpoch, safeEnvironment(), voice()));
    }
    // Stays usable even where there is no continuation, because a clause that turns out never to
    // have been played needs the whole text.
    EXPECT_TRUE(finalization.reconciliation->fullSealed().isAuthorized(kMode, kEpoch, safeEnvironment(), voice()));
  }
}

TEST(SemanticResponseStreamTest, AfterSealingTheStreamTakesNoDeltaButAnEnvironmentChangeStillRevokesIt) {
  ManualExecutor executor;
  ManualClock clock;
  Streamed answer;
  const auto early = answer.accept("Hello. ");
  (void)answer.accept("World.");
  const auto finalization = answer.finalize();
  // Sealed but not revoked, so the error is alreadyTerminal and carries no revocation reason.
  expectError([&] { (void)answer.accept("!"); }, SemanticResponseStreamError(Code::alreadyTerminal));
  // Sealing must not withdraw a clause that may still be playing.
  EXPECT_TRUE(early.earlySpeech->isAuthorized(kMode, kEpoch, safeEnvironment(), voice()));
  auto other = voice();
  // Same voice apart from its revision: authorization compares the snapshot, so an edited profile
  // no longer matches.
  other.profileRevision = 2;
  EXPECT_FALSE(early.earlySpeech->isAuthorized(kMode, kEpoch, safeEnvironment(), other));

  auto locked = safeEnvironment();
  locked.isLocked = true;
  // Revocation is final. The checks below pass the original safe environment again and are still
  // refused.
  answer.stream.environmentDidChange(locked);
  EXPECT_FALSE(early.earlySpeech->isAuthorized(kMode, kEpoch, safeEnvironment(), voice()));
  EXPECT_FALSE(finalization.reconciliation->continuation()->isAuthorized(kMode, kEpoch, safeEnvironment(), voice()));
  const auto resolved = start(executor, finalization.reconciliation->resolve(clock, 1s));
  // Finished without moving the clock: the revocation has already ended the tracker, so there is
  // nothing to wait for.
  ASSERT_TRUE(resolved->done);
  EXPECT_EQ((*resolved->value)->kind, Disposition::cancelled);
}

// What was heard of the early clause decides what of the sealed speech is still said.
TEST(SemanticResponseStreamTest, TheReconciliationFollowsWhatWasProvablyHeard) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::function<void(SemanticEarlyPlaybackTracker&)> playback;
    Disposition disposition;
    std::optional<std::string> spoken;
  };
  // A full playback in the order the tracker demands: bound, audible at 10, spoken at 20. The
  // results are dropped, since the disposition reached later depends on them.
  const auto heard = [](SemanticEarlyPlaybackTracker& t) {
    (void)t.bindAttempt("c", "r", 1, false);
    (void)t.recordFirstAudible("r", 10);
    (void)t.recordSpoken("r", 20);
  };
  // With \"Hello. World.\" sealed, a clause that was not played leads to the full text, and one
  // heard to its end leads to \" World.\". If \"Hello. \" was the whole answer, nothing is left to
  // say. After a cut at 15, between first audible and the end, it is unclear how much was heard,
  // so the rest is left to text.
  const Case cases[] = {
      {"never admitted", {"Hello. ", "World."},
       [](auto& t) { (void)t.recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt); },
       Disposition::fullSealed, "Hello. World."},
      {"heard to the end", {"Hello. ", "World."}, heard, Disposition::continuation, " World."},
      {"heard, and it was all", {"Hello. "}, heard, Disposition::alreadyComplete, std::nullopt},
      {"cut off", {"Hello. ", "World."},
       [](auto& t) {
         (void)t.bindAttempt("c", "r", 1, false);
         (void)t.recordFirstAudible("r", 10);
         (void)t.recordPartialOrUncertain(SemanticEarlyPlaybackInterruptionReason::bargeIn, PlaybackMuteReceipt{1, 15});
       },
       Disposition::textOnly, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor executor;
    ManualClock clock;
    Streamed answer;
    for (const auto& delta : c.deltas) (void)answer.accept(delta);
    const auto finalization = answer.finalize();
    // Started before the playback is reported, so the check that follows proves it waits for the
    // tracker instead of guessing.
    const auto resolved = start(executor, finalization.reconciliation->resolve(clock, 90s));
    EXPECT_FALSE(resolved->done);
    c.playback(*finalization.reconciliation->tracker());
    // The outcome is recorded on the tracker first; the waiting resolve then finishes when the
    // executor runs.
    executor.runUntilIdle();
    ASSERT_TRUE(resolved->done);
    const auto& disposition = **resolved->value;
    EXPECT_EQ(disposition.kind, c.disposition);
    EXPECT_EQ(disposition.projection ? std::optional(disposition.projection->text) : std::nullopt, c.spoken);
    // The outcome can be taken once. A second resolve returns empty at once, so the same rest
    // cannot be spoken twice.
    EXPECT_FALSE(start(executor, finalization.reconciliation->resolve(clock, 90s))->value->has_value());
  }
  // A revoked answer is cancelled even when its clause was heard.
  ManualExecutor executor;
  ManualClock clock;
  Streamed answer;
  (void)answer.accept("Hello. ");
  (void)answer.accept("World.");
  const auto finalization = answer.finalize();
  // The tracker has already ended as spoken when the revocation comes, so the cancelled result
  // must come from the lease. Without that check this answer would go on with \" World.\".
  heard(*finalization.reconciliation->tracker());
  answer.stream.revoke(Revocation::cancelled);
  EXPECT_EQ((*start(executor, finalization.reconciliation->resolve(clock, 90s))->value)->kind, Disposition::cancelled);
}

TEST(SemanticResponseStreamTest, AnOpenRecordIsRefusedForWhatItCannotSpeakSafely) {
  const Round round;
  // Takes just the three arguments that the cases vary; request, plan, sensitivity and environment
  // stay valid, so each error belongs to the changed one.
  const auto open = [&](ResponseModeSnapshot mode, std::uint64_t epoch, ResolvedVoiceSnapshot v) {
    return SemanticResponseStreamOpen("answer-" + kTurn + "-7", round.req, round.plan, mode, epoch,
                                      ResponseSensitivity::personal, safeEnvironment(), std::move(v));
  };
  auto chinese = voice();
  // Differs from the language of the round's plan, so this voice cannot speak the answer.
  chinese.language = "zh";
  auto unnormalized = voice();
  // \"en\" is in the list, but so is a second spelling of it. The list itself is refused, even
  // though the wanted language could be found.
  unnormalized.supportedLanguages = {"en", "EN"};
  // Generation 0 is not a valid mode generation, although the mode itself would allow speech.
  expectError([&] { (void)open({ResponseMode::automatic, 0}, kEpoch, voice()); },
              SemanticResponseStreamError(Code::invalidOpen));
  expectError([&] { (void)open({ResponseMode::silent, 3}, kEpoch, voice()); },
              SemanticResponseStreamError(Code::invalidOpen));
  // The epoch must be the one the request was made in; one higher is already refused.
  expectError([&] { (void)open(kMode, kEpoch + 1, voice()); }, SemanticResponseStreamError(Code::invalidOpen));
  expectError([&] { (void)open(kMode, kEpoch, chinese); }, SemanticResponseStreamError(Code::voiceSnapshotMismatch));
  expectError([&] { (void)open(kMode, kEpoch, unnormalized); },
              SemanticResponseStreamError(Code::voiceSnapshotMismatch));
  // The open record applies the 0.75 confidence limit itself and does not rely on its caller for
  // it.
  const Round unsure(json::Value{{"confidence", 0.7499}});
  expectError([&] { (void)unsure.open(); }, SemanticResponseStreamError(Code::invalidOpen));
  // \"auto\" names no language a voice could be matched with. It has its own code, apart from the
  // voice mismatch above.
  const Round vague(json::Value{{"language", "auto"}});
  expectError([&] { (void)vague.open(); }, SemanticResponseStreamError(Code::nonConcreteLanguage));
}

}  // namespace
}  // namespace roridud::semantic_speech_test
