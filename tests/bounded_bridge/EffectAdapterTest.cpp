// The conversation effect adapter on its own: which core effects it forwards to the application, which it refuses
// without calling it, and the turn table, the parked next turn and the registered playback that it keeps.

#include <gtest/gtest.h>

#include <cctype>

#include "BridgeTestSupport.hpp"

namespace roridud {
namespace {

using namespace testing;
using namespace BoundedSessionArbiter;
using Adapter = BoundedConversationRuntimeEffectAdapter;

// The last digits of these UUIDs are letters on purpose: upper() would leave an all-decimal UUID
// unchanged, and the letter case check below would then prove nothing.
const std::string kConversation = "00000000-0000-4000-8000-00000000000a";
const std::string kTurn = "00000000-0000-4000-8000-00000000000b";
const std::string kToken = "00000000-0000-4000-8000-00000000000c";

// The argument is the turn's own generation, while the authority generation is fixed at
// kGeneration. The strings can be replaced one at a time to make a single identifier unusable.
TurnCaptureLease leaseOf(std::uint64_t generation, std::string conversation = kConversation,
                         std::string turn = kTurn, std::string token = kToken) {
  return {{SessionID{std::move(conversation)}, TurnID{std::move(turn)}, generation}, CaptureToken{std::move(token)},
          kGeneration};
}

// An empty result means that the adapter refused the effect. When there is a receipt, it must echo
// the core's request, with the effect in its original form and not as translated for the
// application.
std::optional<BoundedSessionEffectApplicationReceipt> apply(Adapter& adapter, Effect effect) {
  const BoundedSessionEffectApplicationRequest request{CountingIdentities::uuid(500), kGeneration, std::move(effect)};
  auto receipt = adapter.apply(request);
  if (receipt) {
    EXPECT_EQ(receipt->applicationID, request.applicationID);
    EXPECT_TRUE(receipt->effect == request.effect);
  }
  return receipt;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(EffectAdapter, ForwardsOnlyWhatItCanTranslate) {
  // The largest 32-bit value is the last turn generation that is forwarded. One more is refused
  // rather than cut down, as 2^32 would become 0 in 32 bits.
  const std::uint64_t largest32 = 4'294'967'295;
  const struct {
    const char* name;
    Effect effect;
    bool forwarded;
  } rows[] = {
      {"a conversation's start", Effect::sessionStarted({SessionID{kConversation}, SessionKind::conversation, kGeneration}), true},
      {"a recording's start", Effect::sessionStarted({SessionID{kConversation}, SessionKind::recording, kGeneration}), false},
      {"a start under another generation", Effect::sessionStarted({SessionID{kConversation}, SessionKind::conversation, 8}), false},
      {"a start of no UUID", Effect::sessionStarted({SessionID{"c1"}, SessionKind::conversation, kGeneration}), false},
      {"a capture of generation 0", Effect::authorizeStandardVoiceTurnCapture(leaseOf(0)), false},
      {"a capture of generation 2^32", Effect::authorizeStandardVoiceTurnCapture(leaseOf(largest32 + 1)), false},
      {"a capture of generation 2^32 - 1", Effect::authorizeStandardVoiceTurnCapture(leaseOf(largest32)), true},
      {"a capture token of no UUID", Effect::authorizeStandardVoiceTurnCapture(leaseOf(1, kConversation, kTurn, "k")), false},
      {"a commit never authorized", Effect::commitStandardVoiceTurn(leaseOf(1).identity), false},
      {"an exact mute through the effect binding", Effect::requestExactPlaybackMute({PlaybackLeaseID{"l"}, 1}), false},
      {"a recording's microphone", Effect::revokeMicrophone(MicrophoneOwner::recording({})), false},
      {"nobody's microphone", Effect::revokeMicrophone(MicrophoneOwner::none()), false},
      {"a recording capture", Effect::authorizeRecordingCapture({}), false},
      {"a next turn of generation 0", Effect::requestNextStandardVoiceTurn(SessionID{kConversation}, 0, kGeneration), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh adapter, so no turn authorized by an earlier row can be found. The row
    // with the unauthorized commit depends on this.
    AppDouble app;
    Adapter adapter(app.ports());
    EXPECT_EQ(apply(adapter, row.effect).has_value(), row.forwarded);
    EXPECT_EQ(app.applied.size(), row.forwarded ? 1u : 0u);
  }
}

// The steps build on one another: the turn authorized first is what the commit and the playback
// are matched against, and the final session end must clear everything gathered up to then.
TEST(EffectAdapter, KeepsTheAuthorizedTurnsTheParkedNextTurnAndOnePlayback) {
  AppDouble app;
  Adapter adapter(app.ports());
  ASSERT_TRUE(apply(adapter, Effect::authorizeStandardVoiceTurnCapture(leaseOf(1))));
  // Derives the handle from the same lease the adapter was given, so the comparisons below do not
  // depend on how the adapter stores its turns.
  const auto turn = *Adapter::handle(leaseOf(1));
  // Identifiers that differ only in letter case meet the same turn.
  ASSERT_TRUE(apply(adapter, Effect::commitStandardVoiceTurn(
                                 {SessionID{upper(kConversation)}, TurnID{upper(kTurn)}, 1})));
  EXPECT_EQ(std::get<BoundedConversationAppEffect::CommitStandardVoiceTurn>(app.applied.back().effect.value).turn, turn);
  // The conversation and turn IDs are known, but only with generation 1, so the generation is part
  // of the lookup.
  EXPECT_FALSE(apply(adapter, Effect::commitStandardVoiceTurn(leaseOf(2).identity)));

  const auto next = Effect::requestNextStandardVoiceTurn(SessionID{kConversation}, 2, kGeneration);
  ASSERT_TRUE(apply(adapter, next));
  EXPECT_FALSE(apply(adapter, next)) << "a second next turn while one is parked";
  // Taking the parked turn also empties the slot: the second take finds nothing, and the same
  // request is then accepted again. That last one stays parked on purpose, for the check after the
  // session's end.
  EXPECT_EQ(adapter.takePendingNext(), (Adapter::PendingNext{*Uuid::parse(kConversation), 2, kGeneration}));
  EXPECT_FALSE(adapter.takePendingNext());
  EXPECT_TRUE(apply(adapter, next));

  // A playback must name an authorized turn in full, including its capture token. The refused
  // attempt does not occupy the slot, so the proper one can be registered next.
  auto otherToken = correlation(turn);
  otherToken.turn.captureToken = CountingIdentities::uuid(3);
  EXPECT_FALSE(adapter.registerPlayback(otherToken));
  const auto playback = correlation(turn);
  ASSERT_TRUE(adapter.registerPlayback(playback));
  EXPECT_FALSE(adapter.registerPlayback(playback)) << "one playback at a time";

  // A mute of another lease generation is refused without asking the application.
  EXPECT_FALSE(adapter.mute({CountingIdentities::uuid(9), kGeneration, {PlaybackLeaseID{playback.leaseID}, 4}}));
  EXPECT_TRUE(app.mutes.empty());
  // Generation 3 is the one correlation() gives the playback, so this request differs from the
  // refused one only in that number.
  const auto proof = adapter.mute({CountingIdentities::uuid(9), kGeneration, {PlaybackLeaseID{playback.leaseID}, 3}});
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->receipt.generation, 3u);
  EXPECT_FALSE(adapter.clearPlayback(playback)) << "a proven mute clears the playback";

  // Registering the same playback again works only because the mute emptied the slot. It gives the
  // session end something to clear.
  ASSERT_TRUE(adapter.registerPlayback(playback));
  ASSERT_TRUE(apply(adapter, Effect::sessionEnded({SessionID{kConversation}, SessionKind::conversation, kGeneration,
                                                   SessionEndReason::explicit_})));
  // Ending the session drops the playback, the turn table and the next turn parked earlier.
  // Registering the playback fails although the slot is free, since its turn is no longer known.
  EXPECT_FALSE(adapter.clearPlayback(playback));
  EXPECT_FALSE(apply(adapter, Effect::cancelStandardVoiceTurn(leaseOf(1).identity)));
  EXPECT_FALSE(adapter.registerPlayback(playback));
  EXPECT_FALSE(adapter.takePendingNext());
}

}  // namespace
}  // namespace roridud
