#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/DeterministicRandomSource.hpp"
#include "sync/SyncMerge.hpp"

namespace roridud::sync {
namespace {

SyncVersionedRecord upsert(std::string id, std::string device, std::uint64_t clock, std::string replacement) {
  return {{SyncRecordKind::lexicon, std::move(id)}, std::move(device), clock,
          {SyncLexiconPayload{"term", std::move(replacement), "en"}}, 1};
}

SyncDeletion deletion(std::string id, std::string device, std::uint64_t clock) {
  return {{SyncRecordKind::lexicon, std::move(id)}, std::move(device), clock, 2, std::nullopt};
}

// Two devices of one root key seal operations on a few shared keys, clocks colliding on purpose; every order in
// which an engine may receive the opened envelopes must end in the same entries.
TEST(SyncMerge, EveryOrderOfTheSameEnvelopesReachesTheSameState) {
  crypto::DeterministicRandomSource random(11);
  const SyncKeys keys(Bytes(32, 9));
  std::mt19937_64 choose(5);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> sealed;
    for (int i = 0; i < 12; ++i) {
      const std::string device = (choose() % 2) ? "mac-one" : "mac-two";
      const std::string id = "lexicon:" + std::to_string(choose() % 4);
      const std::uint64_t clock = 1 + choose() % 3;
      const SyncOperation operation = (choose() % 4 == 0)
                                          ? SyncOperation{deletion(id, device, clock)}
                                          : SyncOperation{upsert(id, device, clock, "v" + std::to_string(choose() % 3))};
      sealed.push_back(encodeEnvelope(keys.seal(operation, device, Date{}, random)));
    }
    std::optional<std::vector<SyncMergedEntry>> first;
    for (int order = 0; order < 6; ++order) {
      std::shuffle(sealed.begin(), sealed.end(), choose);
      std::vector<SyncMergedEntry> entries;
      for (const auto& text : sealed) (void)merge(keys.open(decodeEnvelope(text)), entries);
      ASSERT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; }));
      for (const auto& entry : entries) EXPECT_NE(entry.record.has_value(), entry.tombstone.has_value());
      if (!first) first = entries;
      EXPECT_EQ(entries, *first) << "round " << round << " order " << order;
    }
  }
}

TEST(SyncMerge, RulesForOneKey) {
  std::vector<SyncMergedEntry> entries;
  EXPECT_TRUE(merge({upsert("lexicon:a", "mac-one", 2, "x")}, entries));
  EXPECT_FALSE(merge({upsert("lexicon:a", "mac-one", 1, "y")}, entries));  // lower clock
  EXPECT_TRUE(merge({upsert("lexicon:a", "mac-two", 2, "y")}, entries));   // greater device
  EXPECT_FALSE(merge({upsert("lexicon:a", "mac-two", 2, "y")}, entries));  // identical
  EXPECT_TRUE(merge({deletion("lexicon:a", "mac-one", 1)}, entries));      // a deletion always removes a record
  EXPECT_FALSE(merge({upsert("lexicon:a", "mac-two", 9, "z")}, entries));  // never resurrected
  EXPECT_FALSE(merge({deletion("lexicon:a", "mac-one", 1)}, entries));
  EXPECT_TRUE(merge({deletion("lexicon:a", "mac-one", 3)}, entries));
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].tombstone->logicalClock, 3U);

  auto mismatched = upsert("lexicon:b", "mac-one", 1, "x");
  mismatched.key.kind = SyncRecordKind::fact;
  EXPECT_THROW((void)merge({mismatched}, entries), SyncError);
  SyncVersionedRecord event{{SyncRecordKind::event, "event:1"}, "mac-one", 1,
                            {SyncEventPayload{SyncEventType::completed, "done", 5}}, 1};
  EXPECT_TRUE(merge({event}, entries));
  EXPECT_FALSE(merge({event}, entries));
  auto changed = event;
  changed.logicalClock = 2;
  EXPECT_THROW((void)merge({changed}, entries), SyncError);
  SyncDeletion eventDeletion{event.key, "mac-one", 3, 1, std::nullopt};
  EXPECT_THROW((void)merge({eventDeletion}, entries), SyncError);
  EXPECT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].key.kind, SyncRecordKind::event);  // "event" sorts before "lexicon"
}

TEST(SyncMerge, AFullStateTakesOnlyKeysItHolds) {
  std::vector<SyncMergedEntry> entries;
  for (std::size_t i = 0; i < maximumMergedEntries; ++i) {
    const std::string id = "lexicon:" + std::to_string(i);
    entries.push_back({{SyncRecordKind::lexicon, id}, upsert(id, "mac-one", 1, "x"), std::nullopt});
  }
  sortEntries(entries);
  EXPECT_TRUE(merge({upsert("lexicon:7", "mac-one", 2, "y")}, entries));
  try {
    (void)merge({upsert("lexicon:new", "mac-one", 2, "y")}, entries);
    ADD_FAILURE() << "merged past the bound";
  } catch (const SyncError& error) {
    EXPECT_EQ(error, SyncError(SyncError::Case::capacityExceeded));
  }
  EXPECT_EQ(entries.size(), maximumMergedEntries);
}

}  // namespace
}  // namespace roridud::sync
