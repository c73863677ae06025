// Equality and hashing of the session values where they are easy to get wrong.
#include <gtest/gtest.h>

#include <limits>

#include "BoundedSessionFixture.hpp"

namespace roridud::BoundedSessionArbiter {
namespace {

using namespace fixture;

TEST(BoundedSessionValues, IdentifiersCompareAsCanonicalText) {
  // Five bytes here against six below, so comparing raw bytes would call the two different.
  const TurnID composed{"caf\xC3\xA9"};      // U+00E9
  const TurnID decomposed{"cafe\xCC\x81"};   // e + U+0301
  EXPECT_EQ(composed, decomposed);
  // Equal identifiers must hash alike, or the set lookup below could miss a turn that was issued
  // in the other spelling.
  EXPECT_EQ(Hash{}(composed), Hash{}(decomposed));
  EXPECT_FALSE(TurnID{"a"} == TurnID{"A"});
  const IssuedSet<TurnID> issued{composed};
  EXPECT_TRUE(issued.contains(decomposed));
  EXPECT_EQ(TurnID{""}, TurnID{""});
  // Canonical equivalence neither trims spaces nor folds case.
  EXPECT_FALSE(TurnID{""} == TurnID{" "});
}

TEST(BoundedSessionValues, CollectionsAreValuesWithTheirOwnEquality) {
  // Sets ignore insertion order; a change to a copy never reaches the original.
  IssuedSet<TurnID> ab{TurnID{"a"}, TurnID{"b"}};
  IssuedSet<TurnID> ba;
  // Inserted in the reverse order of `ab`.
  ba.insert(TurnID{"b"});
  ba.insert(TurnID{"a"});
  EXPECT_TRUE(ab == ba);
  auto copy = ab;
  copy.insert(TurnID{"c"});
  EXPECT_FALSE(ab.contains(TurnID{"c"}));
  EXPECT_FALSE(copy == ab);

  // Retained archives are ordered: the same archives in another order make another state.
  const RecordingArchive first{ArchiveID{"a1"}, owner, recordingID, {}, SessionEndReason::explicit_};
  const RecordingArchive second{ArchiveID{"a2"}, owner, recordingID, {}, SessionEndReason::explicit_};
  State one = initial();
  State other = initial();
  one.retainedRecordingArchives = {first, second};
  other.retainedRecordingArchives = {second, first};
  EXPECT_FALSE(one == other);
  State grown = one;
  // Appending to the copy must leave `one` with its two archives.
  grown.retainedRecordingArchives.push_back(first);
  EXPECT_EQ(one.retainedRecordingArchives.size(), 2U);

  // An archive is its whole value, not its identifier.
  RecordingArchive timedOut = first;
  timedOut.endReason = SessionEndReason::recordingIdleTTL;
  EXPECT_FALSE(timedOut == first);
  // Unequal values may share a hash in general; this expectation shows that the end reason goes
  // into it.
  EXPECT_NE(Hash{}(timedOut), Hash{}(first));
}

TEST(BoundedSessionValues, InstantsOrderAsUnsignedNumbers) {
  const Instant zero{0};
  const Instant largest{std::numeric_limits<std::uint64_t>::max()};
  const Instant middle{std::uint64_t{1} << 63U};
  EXPECT_LT(zero, Instant{1});
  EXPECT_LT(middle, largest);
  // The comparison that tells unsigned from signed: read as signed, 2^63 would be negative and
  // sort below zero, while the other expectations here would still hold.
  EXPECT_GT(middle, zero);
  EXPECT_LE(largest, largest);
}

TEST(BoundedSessionValues, CasesAndPayloadsAllCountInEquality) {
  // The payloads are identical, so only the case can make these events differ.
  EXPECT_FALSE(Event::playbackMuteReceipt({PlaybackLeaseID{"p1"}, 1}) ==
               Event::playbackDrainReceipt({PlaybackLeaseID{"p1"}, 1}));
  EXPECT_TRUE(Event::updateSegmentSTTEgress({owner, recordingID, 3, std::nullopt}) ==
              Event::updateSegmentSTTEgress({owner, recordingID, 3, std::nullopt}));
  EXPECT_TRUE(CheckpointDisposition::pause() == CheckpointDisposition::pause());
  // A case without a segment never equals one that carries a segment, whatever its identifier.
  EXPECT_FALSE(CheckpointDisposition::pause() == CheckpointDisposition::continueRecording(SegmentID{""}));
  EXPECT_FALSE(CheckpointDisposition::end(ArchiveID{"a"}, SessionEndReason::explicit_) ==
               CheckpointDisposition::end(ArchiveID{"a"}, SessionEndReason::systemSleep));
  // Differs from `sttGrant()` in the grant's identifier, so equality has to reach into a payload
  // nested in the effect.
  const SegmentSTTEgressGrant otherGrant{GrantID{"g2"}, recordingID, generation};
  EXPECT_FALSE(Effect::submitDurableSegmentForGatewaySTT(durable(0), sttGrant()) ==
               Effect::submitDurableSegmentForGatewaySTT(durable(0), otherGrant));
  // Commit and cancel of the same turn are opposite effects, and mixing them up would let a wrong
  // transition pass.
  EXPECT_FALSE(Effect::commitStandardVoiceTurn(turn(1, 1)) == Effect::cancelStandardVoiceTurn(turn(1, 1)));
}

}  // namespace
}  // namespace roridud::BoundedSessionArbiter
