// Every receipt the application gives is checked against its request: one field wrong, and the bridge is
// poisoned with the runtime's reason code instead of moving on. Each row changes one field of one answer.

#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"

namespace roridud {
namespace {

using namespace testing;
using AppEffect = BoundedConversationAppEffect;
using Receipt = std::optional<BoundedConversationAppEffectReceipt>;
using MuteReceipt = std::optional<BoundedConversationPlaybackMuteReceipt>;
using BoundedSessionArbiter::ExplicitSessionControl;

// The step that meets the edited answer, from a fresh conversation in the state it needs.
enum class ReceiptStep { start, commit, bargeInWhileThinking, bargeInWhileSpeaking, stop };

// Brings a fresh rig to the state the step needs and returns the result of the one call under
// test. The first two steps return before thinking() is called, because that would already take
// the conversation past them.
BoundedConversationBridgeResult runUpTo(BridgeRig& rig, ReceiptStep step) {
  if (step == ReceiptStep::start) return rig.bridge->startConversation(authority());
  if (step == ReceiptStep::commit) return rig.bridge->commitCapture(rig.start(), true);
  const auto turn = rig.thinking();
  switch (step) {
    case ReceiptStep::bargeInWhileThinking: return rig.bridge->fnBargeIn();
    // The result of starting to speak is dropped; the barge-in that follows is what asks for the
    // mute.
    case ReceiptStep::bargeInWhileSpeaking: (void)rig.speaking(turn); return rig.bridge->fnBargeIn();
    case ReceiptStep::stop: return rig.bridge->stopExplicitly(ExplicitSessionControl::fnVoiceTurn);
    // Handled above and listed here just to keep the switch complete over the enum.
    case ReceiptStep::start:
    case ReceiptStep::commit: break;
  }
  return {};
}

TEST(WrongReceipts, AnyFieldOffPoisonsTheBridgeAndNeverAdvancesIt) {
  // Changes the capture token and nothing else, so a refusal shows that the token itself is
  // compared.
  const auto otherTurn = [](BoundedConversationTurnHandle turn) {
    turn.captureToken = CountingIdentities::uuid(4242);
    return turn;
  };
  struct Row {
    const char* name;
    ReceiptStep step;
    // The position of the effect's alternative in its variant. The edit applies to each request of
    // that kind in the row, and other kinds keep their correct answer.
    std::size_t effectIndex;  // which kind of application effect is answered wrongly
    std::function<void(Receipt&)> edit;
    const char* code;
  };
  // These must match the order of the alternatives in AppEffect; 4 has no row here.
  const std::size_t present = 0, start = 1, commit = 2, cancel = 3, end = 5;
  const Row rows[] = {
      {"no receipt", ReceiptStep::start, present, [](Receipt& r) { r.reset(); }, "session_started_unavailable"},
      {"other application", ReceiptStep::start, present, [](Receipt& r) { r->applicationID = CountingIdentities::uuid(77); },
       "session_started_unavailable"},
      {"other generation", ReceiptStep::start, present, [](Receipt& r) { ++r->authorityGeneration; },
       "session_started_unavailable"},
      {"other session", ReceiptStep::start, present,
       [](Receipt& r) {
         // The generation is left correct, so the session identifier is the one difference.
         r->effect = AppEffect::presentSession({CountingIdentities::uuid(78), kGeneration});
       },
       "session_started_unavailable"},
      {"blank receipt id", ReceiptStep::start, present, [](Receipt& r) { r->receiptID = " \n\t"; },
       "session_started_unavailable"},
      {"257-byte receipt id", ReceiptStep::start, present, [](Receipt& r) { r->receiptID = std::string(257, 'r'); },
       "session_started_unavailable"},
      {"capture of another handle", ReceiptStep::start, start,
       [&](Receipt& r) {
         // std::get throws if the effect is of another kind, so the row's effectIndex has to
         // select the matching alternative.
         r->effect = AppEffect::startStandardVoiceTurnCapture(
             otherTurn(std::get<AppEffect::StartStandardVoiceTurnCapture>(r->effect.value).turn));
       },
       "voice_turn_capture_authorize_unavailable"},
      {"commit of another handle", ReceiptStep::commit, commit,
       [&](Receipt& r) {
         r->effect =
             AppEffect::commitStandardVoiceTurn(otherTurn(std::get<AppEffect::CommitStandardVoiceTurn>(r->effect.value).turn));
       },
       "voice_turn_commit_unavailable"},
      {"commit answered as a cancel", ReceiptStep::commit, commit,
       [](Receipt& r) {
         // The turn is the right one, and the kind of effect alone is wrong.
         r->effect =
             AppEffect::cancelStandardVoiceTurn(std::get<AppEffect::CommitStandardVoiceTurn>(r->effect.value).turn);
       },
       "voice_turn_commit_unavailable"},
      {"cancel with another generation", ReceiptStep::bargeInWhileThinking, cancel,
       [](Receipt& r) { r->authorityGeneration = 0; }, "voice_turn_cancel_unavailable"},
      {"end for another reason", ReceiptStep::stop, end,
       [](Receipt& r) {
         // Edits a copy of the request's own end, so that the reason is the single field that
         // differs.
         auto ended = std::get<AppEffect::EndSession>(r->effect.value).end;
         ended.reason = BoundedSessionArbiter::SessionEndReason::screenLocked;
         r->effect = AppEffect::endSession(ended);
       },
       "session_ended_unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A poisoned bridge stays poisoned, so no row may share its rig with another.
    BridgeRig rig;
    // Set before the steps run, so the preparing effects pass through here as well and are left
    // alone unless their kind matches.
    rig.app.editApply = [&](const BoundedConversationAppEffectRequest& request, Receipt& receipt) {
      if (request.effect.value.index() == row.effectIndex) row.edit(receipt);
    };
    const auto result = runUpTo(rig, row.step);
    EXPECT_EQ(failureName(result), std::string("runtime:") + row.code);
    EXPECT_TRUE(result.ended);
    EXPECT_FALSE(result.nextCapture);
    EXPECT_EQ(result.snapshot.phase, BoundedConversationBridgePhase::poisoned);
    EXPECT_FALSE(result.snapshot.currentTurn);
    EXPECT_EQ(result.snapshot.poisonedReasonCode, row.code);
    // The failing call reports "runtime:" and the code; a later call is refused with "poisoned:"
    // and the same code, which shows that the state lasts and keeps its first reason.
    EXPECT_EQ(failureName(rig.bridge->tick()), std::string("poisoned:") + row.code);
  }
}

// The mute is asked for when the user barges in while a reply is playing. The row with a 256-byte
// identifier is accepted and the one with 257 is refused, which fixes the bound on both sides.
TEST(WrongReceipts, AMuteProofMustNameTheExactPlaybackAfterItsFirstSample) {
  const struct {
    const char* name;
    std::function<void(MuteReceipt&)> edit;
    bool accepted;
  } rows[] = {
      {"exact", [](MuteReceipt&) {}, true},
      {"256-byte receipt id", [](MuteReceipt& r) { r->receiptID = std::string(256, 'm'); }, true},
      {"none", [](MuteReceipt& r) { r.reset(); }, false},
      {"other application", [](MuteReceipt& r) { r->applicationID = CountingIdentities::uuid(91); }, false},
      {"other generation", [](MuteReceipt& r) { ++r->authorityGeneration; }, false},
      {"other lease", [](MuteReceipt& r) { r->leaseID += "x"; }, false},
      {"other playback generation", [](MuteReceipt& r) { ++r->playbackGeneration; }, false},
      {"muted before the first sample", [](MuteReceipt& r) { r->mutedAtMonotonicNanoseconds = 4'999; }, false},
      {"blank receipt id", [](MuteReceipt& r) { r->receiptID = "  "; }, false},
      {"257-byte receipt id", [](MuteReceipt& r) { r->receiptID = std::string(257, 'm'); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeRig rig;
    rig.app.editMute = [&](const auto&, MuteReceipt& receipt) { row.edit(receipt); };
    const auto result = runUpTo(rig, ReceiptStep::bargeInWhileSpeaking);
    if (row.accepted) {
      EXPECT_EQ(failureName(result), "none");
      // An accepted mute lets the barge-in open the next turn's capture, which carries generation
      // 2.
      EXPECT_EQ(result.nextCapture->generation, 2u);
    } else {
      EXPECT_EQ(failureName(result), "runtime:playback_mute_unavailable");
      EXPECT_EQ(result.snapshot.phase, BoundedConversationBridgePhase::poisoned);
      // Without a valid proof that the old playback is muted, no new capture may be offered.
      EXPECT_FALSE(result.nextCapture);
    }
  }
}

}  // namespace
}  // namespace roridud
