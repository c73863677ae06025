/*
 * Plans go into the coordinator with a sealed envelope, and the tests read what comes out at the
 * ports and the slip from one ordered log. An accepted delivery returns a handle whose authority
 * governs the effects it handed over; a rejected one returns a reason and leaves the log empty.
 * Retention comes first in the log, then speech or text, then the earcon. Revoking through the
 * coordinator, or dismissing on the slip, ends that authority, and projections recorded earlier
 * then stop being authorized.
 */
#include <gtest/gtest.h>

#include "DeliveryFixtures.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"

namespace roridud {
namespace {

using testing::Answer;
using testing::RecordingPorts;
using testing::RecordingResultSlip;
using Log = std::vector<std::string>;

// The default modeGeneration of 4 equals the fixture's current generation, so a plan is accepted
// unless a test changes one of the two.
ResponseDeliveryPlan planOf(ResponseSpeechProjection speech, ResponseTextProjection text,
                            ResponseEarconProjection earcon = ResponseEarconProjection::none,
                            ResponseRetentionPlan retention = ResponseRetentionPlan::lastResponse,
                            std::uint64_t modeGeneration = 4) {
  ResponseDeliveryPlan plan;
  plan.speech = speech;
  plan.text = std::move(text);
  plan.earcon = earcon;
  plan.retention = retention;
  plan.modeGeneration = modeGeneration;
  return plan;
}

// Binds the permission to insert to this one envelope; used with a different envelope it inserts
// nothing.
ValidatedTextMutationAuthority mutationFor(const ResponseEnvelope& envelope) {
  return ValidatedTextMutationAuthority::make(envelope, std::string(64, 'a'), "privacy-1-open", Date{787'000'000});
}

// Member order matters: the slip keeps a reference to recording.log, and the coordinator is built
// from the slip and the ports. Destruction runs in reverse, so the coordinator goes first and the
// log last.
struct CoordinatorTest : ::testing::Test {
  RecordingPorts recording;
  std::shared_ptr<RecordingResultSlip> slip = std::make_shared<RecordingResultSlip>(recording.log);
  std::uint64_t currentModeGeneration = 4;
  // Counts calls of the callback, which shows whether a rejection came before or after the mode
  // was asked about.
  int generationChecks = 0;
  std::unique_ptr<ResponseDeliveryCoordinator> coordinator =
      std::make_unique<ResponseDeliveryCoordinator>(slip, recording.ports, [this](std::uint64_t generation) {
        ++generationChecks;
        return generation == currentModeGeneration;
      });

  // A rejection fails the expectation and then makes std::get throw, so the test stops there and
  // never works with a missing handle.
  ResponseDeliveryHandle dispatched(const ResponseDeliveryDispatchResult& result) {
    EXPECT_TRUE(std::holds_alternative<ResponseDeliveryHandle>(result));
    return std::get<ResponseDeliveryHandle>(result);
  }
};

// What each plan makes of one envelope, port by port and in order.
TEST_F(CoordinatorTest, CarriesOutEachPlanThroughThePorts) {
  const Answer plain{.summary = "The meeting has moved to Friday."};
  const Answer noSummary;
  const Answer secret{.sensitivity = ResponseSensitivity::secret, .text = "The door code is 4711."};
  const Answer artifact{.outcome = ResponseOutcome::artifact, .text = "Dear Ann, the meeting has moved to Friday."};
  // Seals the answer again, apart from the envelope that is delivered. That is enough for the
  // artifact case, and handing it a different answer gives the mismatch case.
  const auto insertOf = [](const Answer& a) { return ResponseTextProjection::insert(mutationFor(a.seal())); };
  using S = ResponseSpeechProjection;
  using T = ResponseTextProjection;
  // `effects` is the complete log, so an extra effect fails a case as much as a missing one.
  // Several rows end on the slip because the planned output is not possible: a summary that does
  // not exist, a secret to be copied or spoken, an insertion without a matching artifact. If the
  // slip was planned as well, it still appears once: the secret with S::full and T::resultSlip()
  // gives "retain explicit", "slip automatic", "earcon".
  const struct {
    const char* name;
    Answer answer;
    ResponseDeliveryPlan plan;
    ResponseDeliveryInvocation invocation;
    Log effects;
  } cases[] = {
      {"summary spoken with an earcon", plain, planOf(S::summary, T::none(), ResponseEarconProjection::success),
       ResponseDeliveryInvocation::initial, {"retain", "speak summary", "earcon"}},
      {"full text spoken", noSummary, planOf(S::full, T::none()), ResponseDeliveryInvocation::initial,
       {"retain", "speak full"}},
      {"no summary to speak: the slip instead, once", noSummary, planOf(S::summary, T::resultSlip()),
       ResponseDeliveryInvocation::initial, {"retain", "slip automatic"}},
      {"no summary and no text surface: the slip", noSummary, planOf(S::summary, T::none()),
       ResponseDeliveryInvocation::initial, {"retain", "slip automatic"}},
      {"explicit clipboard copy", plain, planOf(S::none, T::explicitClipboard()), ResponseDeliveryInvocation::initial,
       {"retain", "copy"}},
      {"secret for the clipboard goes to the slip", secret,
       planOf(S::none, T::explicitClipboard(), ResponseEarconProjection::none, ResponseRetentionPlan::ephemeral),
       ResponseDeliveryInvocation::initial, {"retain explicit", "slip automatic"}},
      {"secret planned to be spoken in full is never spoken", secret,
       planOf(S::full, T::none(), ResponseEarconProjection::none, ResponseRetentionPlan::ephemeral),
       ResponseDeliveryInvocation::initial, {"retain explicit", "slip automatic"}},
      {"secret on the slip and spoken: one presentation", secret,
       planOf(S::full, T::resultSlip(), ResponseEarconProjection::attention, ResponseRetentionPlan::ephemeral),
       ResponseDeliveryInvocation::initial, {"retain explicit", "slip automatic", "earcon"}},
      {"an artifact is inserted", artifact, planOf(S::none, insertOf(artifact)), ResponseDeliveryInvocation::initial,
       {"retain", "insert"}},
      {"an answer is not inserted: the slip instead", plain, planOf(S::none, insertOf(plain)),
       ResponseDeliveryInvocation::initial, {"retain", "slip automatic"}},
      {"an authority for another envelope inserts nothing", artifact, planOf(S::none, insertOf(plain)),
       ResponseDeliveryInvocation::initial, {"retain", "slip automatic"}},
      {"a re-projection asked for shows the slip", plain, planOf(S::none, T::resultSlip()),
       ResponseDeliveryInvocation::explicitReprojection, {"retain", "slip explicit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording.log.clear();
    // Rows reuse the same envelopes as initial deliveries, and one coordinator would reject the
    // second as a duplicate, so each row gets its own. Slip and ports are kept, which is why the
    // log is cleared and the last retained record is read with back().
    coordinator = std::make_unique<ResponseDeliveryCoordinator>(slip, recording.ports,
                                                                [](std::uint64_t generation) { return generation == 4; });
    const auto handle = dispatched(coordinator->deliver(c.answer.seal(), c.plan, c.invocation));
    EXPECT_EQ(recording.log, c.effects);
    EXPECT_EQ(handle.retentionReceipt, ResponseRetentionReceipt::retained);
    // The receipt is found in two places, on the handle and on the shared authority, and they must
    // agree.
    EXPECT_EQ(handle.authority->retentionReceipt, ResponseRetentionReceipt::retained);
    EXPECT_EQ(handle.invocation, c.invocation);
    EXPECT_EQ(recording.retained.back().invocation, c.invocation);
    EXPECT_EQ(recording.retained.back().plan, c.plan.retention);
  }
}

// Three rejections in turn: generation 0, a stale generation and a repeated initial delivery. Each
// must leave the log, the observer count and the number of active authorities unchanged.
TEST_F(CoordinatorTest, ARejectedDeliveryHasNoEffectAtAll) {
  const ResponseEnvelope envelope = Answer{}.seal();
  const auto plan = planOf(ResponseSpeechProjection::full, ResponseTextProjection::resultSlip());
  int observed = 0;
  // Called for accepted deliveries only, so `observed` counts those.
  coordinator->onProjection = [&](const ResponseEnvelope&, const ResponseDeliveryPlan&) { ++observed; };

  auto zero = plan;
  zero.modeGeneration = 0;
  EXPECT_EQ(std::get<ResponseDeliveryRejection>(coordinator->deliver(envelope, zero, ResponseDeliveryInvocation::initial)),
            ResponseDeliveryRejection::invalidModeGeneration);
  EXPECT_EQ(generationChecks, 0) << "generation 0 is refused before the callback is asked";

  // The plan still says 4 while the mode is now 5, so the callback answers false.
  currentModeGeneration = 5;
  EXPECT_EQ(std::get<ResponseDeliveryRejection>(coordinator->deliver(envelope, plan, ResponseDeliveryInvocation::initial)),
            ResponseDeliveryRejection::staleModeGeneration);
  EXPECT_TRUE(recording.log.empty());
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(coordinator->activeAuthorityCount(), 0u);

  // Same envelope, still as an initial delivery, with only the generation updated. It must pass: a
  // stale attempt may not use up the one initial projection.
  auto replanned = plan;
  replanned.modeGeneration = 5;
  dispatched(coordinator->deliver(envelope, replanned, ResponseDeliveryInvocation::initial));
  EXPECT_EQ(observed, 1) << "the stale attempt left no tombstone behind";
  recording.log.clear();
  EXPECT_EQ(std::get<ResponseDeliveryRejection>(
                coordinator->deliver(envelope, replanned, ResponseDeliveryInvocation::initial)),
            ResponseDeliveryRejection::duplicateInitialProjection);
  EXPECT_TRUE(recording.log.empty());
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(coordinator->activeAuthorityCount(), 1u);

  // One initial delivery plus two re-projections make 3 observed and 3 active authorities; a
  // re-projection adds an authority and does not replace the earlier one.
  for (int again = 0; again < 2; ++again) {
    dispatched(coordinator->deliver(envelope, replanned, ResponseDeliveryInvocation::explicitReprojection));
  }
  EXPECT_EQ(observed, 3) << "what the user asks for again is never a duplicate";
  EXPECT_EQ(coordinator->activeAuthorityCount(), 3u);
}

TEST_F(CoordinatorTest, RevocationStopsEffectsAlreadyHandedOver) {
  const Answer artifact{.outcome = ResponseOutcome::artifact, .text = "Dear Ann, the meeting has moved to Friday."};
  const ResponseEnvelope envelope = artifact.seal();
  // Speech and insertion in one plan put two recorded projections under one authority, so a single
  // revocation can be checked on both.
  const auto handle = dispatched(coordinator->deliver(
      envelope, planOf(ResponseSpeechProjection::full, ResponseTextProjection::insert(mutationFor(envelope))),
      ResponseDeliveryInvocation::initial));
  // The initial projection of this envelope is used up, so the second delivery has to be a
  // re-projection. It gets an authority of its own, which must survive the revocation of the
  // first.
  const auto copy = dispatched(coordinator->deliver(
      envelope, planOf(ResponseSpeechProjection::none, ResponseTextProjection::explicitClipboard()),
      ResponseDeliveryInvocation::explicitReprojection));
  // Checked before revoking, since the later EXPECT_FALSE lines would prove nothing if these had
  // never been authorized.
  ASSERT_EQ(recording.speech.size(), 1u);
  ASSERT_TRUE(recording.speech[0].text());
  ASSERT_TRUE(recording.insertions[0].isAuthorized());
  ASSERT_TRUE(recording.copies[0].isAuthorized());

  recording.log.clear();
  coordinator->revoke(handle);
  const std::string id = handle.authority->id().lowercaseString();
  // Retention is told to forget before the slip is told to close, both with the id of the
  // authority.
  EXPECT_EQ(recording.log, (Log{"forget " + id, "slip revoke " + id}));
  EXPECT_FALSE(recording.speech[0].text());
  EXPECT_FALSE(recording.insertions[0].isAuthorized());
  EXPECT_FALSE(handle.authority->lease()->isActive());
  EXPECT_TRUE(recording.copies[0].isAuthorized()) << "another delivery's authority stands";

  // A queued effect that reaches the port after the revocation is dropped there.
  recording.log.clear();
  recording.ports->projectSpeech(recording.speech[0]);
  recording.ports->requestTextInsertion(recording.insertions[0]);
  // The recorded `receipt` would be `retained`, so `unavailable` shows that the port refused
  // before it reached the callback.
  EXPECT_EQ(recording.ports->retain(recording.retained[0]), ResponseRetentionReceipt::unavailable);
  EXPECT_TRUE(recording.log.empty());

  // An id the coordinator does not know is still passed on to retention and slip, so a revocation
  // does not depend on the coordinator's own list.
  const Uuid unknown = Uuid::random();
  coordinator->revoke(unknown);
  EXPECT_EQ(recording.log, (Log{"forget " + unknown.lowercaseString(), "slip revoke " + unknown.lowercaseString()}));

  recording.log.clear();
  // The first delivery has already been revoked, so just the copy gets a "forget" line; the slip
  // is cleared with one call for everything.
  coordinator->revokeAll();
  EXPECT_EQ(recording.log, (Log{"forget " + copy.authority->id().lowercaseString(), "slip revoke all"}));
  EXPECT_FALSE(recording.copies[0].isAuthorized());
  EXPECT_EQ(coordinator->activeAuthorityCount(), 0u);
}

TEST_F(CoordinatorTest, SlipActionsActOnlyWhileTheOfferIsAuthorized) {
  const ResponseEnvelope envelope = Answer{}.seal();
  const auto handle = dispatched(coordinator->deliver(
      envelope, planOf(ResponseSpeechProjection::none, ResponseTextProjection::resultSlip()),
      ResponseDeliveryInvocation::explicitReprojection));
  // Taken once and reused below, so the later refusals come from the state of the delivery and not
  // from a different offer.
  const auto request = slip->offerForLast();
  recording.log.clear();
  slip->act(ResultSlipAction::Kind::paste, request);
  slip->act(ResultSlipAction::Kind::copy, request);
  EXPECT_EQ(recording.log, (Log{"paste", "copy"}));
  ASSERT_EQ(recording.copies.size(), 1u);
  EXPECT_EQ(recording.copies[0].authority, handle.authority) << "the copy works under the delivery's own authority";

  // An offer for a changed envelope under the same authority finds no authority and acts on nothing.
  const ResponseEnvelope changed = Answer{.text = "The meeting has moved to Monday."}.seal();
  recording.log.clear();
  slip->act(ResultSlipAction::Kind::copy, {changed, request.authority});
  EXPECT_TRUE(recording.log.empty());

  const std::string id = handle.authority->id().lowercaseString();
  // Dismissing on the slip has the same effects as coordinator->revoke(handle): the authority
  // ends, retention forgets and the slip is revoked.
  slip->act(ResultSlipAction::Kind::dismiss, request);
  EXPECT_EQ(recording.log, (Log{"forget " + id, "slip revoke " + id}));
  EXPECT_TRUE(handle.authority->isRevoked());
  recording.log.clear();
  slip->act(ResultSlipAction::Kind::paste, request);
  slip->act(ResultSlipAction::Kind::copy, request);
  EXPECT_TRUE(recording.log.empty()) << "nothing after the dismissal";

  // A secret on the slip is pasted but never copied.
  const ResponseEnvelope secret = Answer{.responseID = "answer-T1-8", .sensitivity = ResponseSensitivity::secret,
                                         .text = "The door code is 4711."}
                                      .seal();
  dispatched(coordinator->deliver(secret, planOf(ResponseSpeechProjection::none, ResponseTextProjection::resultSlip()),
                                  ResponseDeliveryInvocation::explicitReprojection));
  const auto secretRequest = slip->offerForLast();
  recording.log.clear();
  // The copy is tried first, so the single "paste" shows both that the copy was dropped and that
  // the refusal did not spoil the offer.
  slip->act(ResultSlipAction::Kind::copy, secretRequest);
  slip->act(ResultSlipAction::Kind::paste, secretRequest);
  EXPECT_EQ(recording.log, (Log{"paste"}));

  // The slip outlives the coordinator: its actions are dropped.
  coordinator.reset();
  recording.log.clear();
  slip->act(ResultSlipAction::Kind::paste, secretRequest);
  EXPECT_TRUE(recording.log.empty());
}

// Retention is optional for a delivery: without the callback there is no "retain" line, the speech
// still goes out, and the handle reports that nothing was kept.
TEST_F(CoordinatorTest, WithoutARetentionPortTheHandleSaysUnavailable) {
  recording.ports->onRetention = nullptr;
  const auto handle = dispatched(coordinator->deliver(
      Answer{}.seal(), planOf(ResponseSpeechProjection::full, ResponseTextProjection::none()),
      ResponseDeliveryInvocation::initial));
  EXPECT_EQ(handle.retentionReceipt, ResponseRetentionReceipt::unavailable);
  EXPECT_EQ(recording.log, (Log{"speak full"}));
}

}  // namespace
}  // namespace roridud
