// The summaries the store keeps beside turns and runs: built from a store of the previous schema, and kept by
// every later write, in the writing transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/VoiceTurnRecord.hpp"

namespace roridud {
namespace {

using testing::FixedKeyProvider;
using testing::RawDatabase;
using testing::StoreLocation;
using States = std::map<std::string, std::int64_t>;

// Owner, conversation and generation are parameters because the highest generation is kept for
// each pair of owner and conversation.
VoiceTurnRecord summaryTurn(const std::string& id, const std::string& owner, const std::string& conversation,
                     std::uint64_t generation) {
  return VoiceTurnRecord{.id = StableRuntimeID<VoiceTurnIDScope>(id),
                         .ownerID = OwnerID(owner),
                         .conversationID = StableRuntimeID<VoiceConversationIDScope>(conversation),
                         .generation = generation,
                         .mode = "agent_prompt",
                         .state = "completed",
                         .authoritativeText = "Fix the build",
                         .createdAt = Date{10},
                         .updatedAt = Date{10}};
}

// Owner, task and state decide where a run is counted. Saving the same id with another task or
// state moves it from one count to another.
AgentRunRecord summaryRun(const std::string& id, const std::string& owner, const std::string& task, const std::string& state) {
  return AgentRunRecord{.id = AgentRunID(id),
                        .ownerID = OwnerID(owner),
                        .taskID = AgentTaskID(task),
                        .bindingID = SessionBindingID("codex", "thread-1", "laptop"),
                        .sourceTurnID = StableRuntimeID<VoiceTurnIDScope>("turn-of-" + id),
                        .generation = 1,
                        .providerRequestID = std::nullopt,
                        .state = state,
                        .acknowledgedAt = std::nullopt,
                        .terminalAt = std::nullopt,
                        .createdAt = Date{10},
                        .updatedAt = Date{10}};
}

// Keeps the order in which the store returns the runs, so an expectation with several ids would
// also fix that order.
std::vector<std::string> unsettledIDs(SecureLocalStore& store, const std::string& owner) {
  std::vector<std::string> ids;
  for (const AgentRunRecord& record : store.unsettledRuns(OwnerID(owner))) ids.push_back(record.id.rawValue());
  return ids;
}

// A record's row as the previous schema held it, written straight into the file.
template <class Record>
void insertRow(RawDatabase& raw, const Bytes& key, const std::string& table, const Record& record,
               std::int64_t createdAtMs) {
  // The owner_scope column holds a token made with the key, not the plain owner id. The same token
  // is given to sealRow, so a row made with another key differs in both.
  const std::string owner = testing::expectedToken(key, "owner", record.ownerID.rawValue());
  const std::string id(record.id.rawValue());
  // The revision appears twice, as 1 in the SQL and as 1 for sealRow; change both together or the
  // row will not match its seal.
  raw.query("INSERT INTO \"" + table +
                "\" (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext) VALUES (?, ?, ?, ?, 1, ?);",
            {id, owner, createdAtMs, createdAtMs,
             testing::sealRow(key, table, id, owner, 1, json::write(record.toJson()))});
}

// 5,000 turns and runs, written by the previous schema: the ladder's new step builds what the
// runtime asks for from them, and a row that does not open does not keep the store from opening.
TEST(SecureLocalStoreSummaries, TheNewLadderStepBuildsThemFromEveryRowOfTheOlderStore) {
  constexpr std::uint64_t count = 5'000;
  StoreLocation location;
  FixedKeyProvider keys;
  FixedKeyProvider otherKeys(0x07);
  // Stops the schema at version 8, before the summaries exist. Opening the store below runs the
  // remaining steps up to 10.
  SecureLocalStore::buildSchemaForTesting(location.url, keys, 8);
  {
    RawDatabase raw(location.url);
    // One transaction around all inserts; without it SQLite would commit each of the 10,000 and
    // more rows separately, which is far slower.
    raw.execute("BEGIN;");
    for (std::uint64_t index = 0; index < count; ++index) {
      // Generations in no order of creation, the highest written in the middle.
      const std::uint64_t generation = (index * 7'919) % count + 1;
      const std::string suffix = std::to_string(index);
      insertRow(raw, keys.key(), "Turn", summaryTurn("turn-" + suffix, "alice", "c1", generation),
                static_cast<std::int64_t>(index));
      // Index 4'999 is running, index 2'500 failed and the other 4'998 completed.
      const std::string state = index == count - 1 ? "running" : index == count / 2 ? "failed" : "completed";
      insertRow(raw, keys.key(), "Run", summaryRun("run-" + suffix, "alice", "t1", state), static_cast<std::int64_t>(index));
    }
    insertRow(raw, keys.key(), "Turn", summaryTurn("turn-c2", "alice", "c2", 7), 1);
    // Bob uses the same conversation id with a far higher number, which would show up in alice's
    // result if owners were not kept apart.
    insertRow(raw, keys.key(), "Turn", summaryTurn("turn-bob", "bob", "c1", 900'000), 1);
    insertRow(raw, keys.key(), "Run", summaryRun("run-bob", "bob", "t1", "queued"), 1);
    // Sealed with another key, so this store cannot open it. Its state is "queued", which the
    // counts for alice below must not contain.
    insertRow(raw, otherKeys.key(), "Run", summaryRun("run-damaged", "alice", "t1", "queued"), 1);
    raw.execute("COMMIT;");
  }

  SecureLocalStore store(location.url, keys);
  EXPECT_EQ(RawDatabase(location.url).scalar("PRAGMA user_version;"), "10");
  EXPECT_EQ(store.highestTurnGeneration(OwnerID("alice"), "c1"), count);
  EXPECT_EQ(store.highestTurnGeneration(OwnerID("alice"), "c2"), 7u);
  // A conversation without turns gives no value, which is distinct from generation 0.
  EXPECT_EQ(store.highestTurnGeneration(OwnerID("alice"), "c3"), std::nullopt);
  EXPECT_EQ(store.highestTurnGeneration(OwnerID("bob"), "c1"), 900'000u);
  EXPECT_EQ(store.taskRunStates(OwnerID("alice"), "t1", ""),
            (States{{"completed", static_cast<std::int64_t>(count) - 2}, {"failed", 1}, {"running", 1}}));
  EXPECT_EQ(store.taskRunStates(OwnerID("bob"), "t1", ""), (States{{"queued", 1}}));
  // Completed and failed runs are settled, so run-4999 is the only one of alice's left.
  EXPECT_EQ(unsettledIDs(store, "alice"), std::vector<std::string>{"run-" + std::to_string(count - 1)});
  EXPECT_EQ(unsettledIDs(store, "bob"), std::vector<std::string>{"run-bob"});
  // The row a dispatch then writes over the damaged one counts from then on.
  store.save(summaryRun("run-damaged", "alice", "t1", "cancelled"));
  EXPECT_EQ(store.taskRunStates(OwnerID("alice"), "t1", "").at("cancelled"), 1);
}

TEST(SecureLocalStoreSummaries, EveryWriteKeepsThemAndARolledBackWriteLeavesThemAsTheyWere) {
  StoreLocation location;
  FixedKeyProvider keys;
  SecureLocalStore store(location.url, keys);
  const OwnerID alice("alice");

  // A turn number only ever rises, to the largest one there is.
  store.save(summaryTurn("a", "alice", "c1", 5));
  // A lower generation written later must not pull the maximum of 5 down to 3.
  store.save(summaryTurn("b", "alice", "c1", 3));
  // This value does not fit SQLite's signed 64-bit integer, so it checks that storing and
  // comparing generations does not wrap to a negative number.
  store.save(summaryTurn("c", "alice", "c2", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(store.highestTurnGeneration(alice, "c1"), 5u);
  EXPECT_EQ(store.highestTurnGeneration(alice, "c2"), std::numeric_limits<std::uint64_t>::max());

  // A run counts in its task under its latest state, and is unsettled until that state is terminal.
  store.save(summaryRun("r1", "alice", "t1", "queued"));
  EXPECT_EQ(store.taskRunStates(alice, "t1", ""), (States{{"queued", 1}}));
  EXPECT_EQ(unsettledIDs(store, "alice"), std::vector<std::string>{"r1"});
  (void)store.update<AgentRunRecord>("r1", alice, [](AgentRunRecord& record) { record.state = "running"; });
  store.save(summaryRun("r2", "alice", "t1", "completed"));
  // The update moved r1 from queued to running. The old state disappears from the map instead of
  // staying with a count of 0.
  EXPECT_EQ(store.taskRunStates(alice, "t1", ""), (States{{"completed", 1}, {"running", 1}}));
  // The last argument names a run to leave out of the count: without r1, only the completed r2
  // remains.
  EXPECT_EQ(store.taskRunStates(alice, "t1", "r1"), (States{{"completed", 1}}));
  EXPECT_EQ(store.taskRunStates(alice, "t2", "r1"), States{});
  EXPECT_EQ(unsettledIDs(store, "alice"), std::vector<std::string>{"r1"});
  // Moves r1 to another task and state in one save, so it has to leave t1 and appear in t2. It
  // also leaves the unsettled list, where ambiguous does not count as open.
  store.save(summaryRun("r1", "alice", "t2", "ambiguous"));
  EXPECT_EQ(store.taskRunStates(alice, "t1", ""), (States{{"completed", 1}}));
  EXPECT_EQ(store.taskRunStates(alice, "t2", ""), (States{{"ambiguous", 1}}));
  EXPECT_TRUE(unsettledIDs(store, "alice").empty());
  store.save(summaryRun("r1", "bob", "t1", "queued"));
  EXPECT_EQ(store.taskRunStates(alice, "t1", ""), (States{{"completed", 1}}));

  // Each of the three writes would change a summary: r3 adds a queued run, r2 goes from completed
  // back to running, and turn d would raise c1 to 99. The exception undoes them and still reaches
  // the caller.
  EXPECT_THROW(store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
    transaction.upsert(summaryRun("r3", "alice", "t1", "queued"));
    transaction.upsert(summaryRun("r2", "alice", "t1", "running"));
    transaction.upsert(summaryTurn("d", "alice", "c1", 99));
    throw std::runtime_error("the dispatch failed after its writes");
  }),
               std::runtime_error);
  EXPECT_EQ(store.highestTurnGeneration(alice, "c1"), 5u);
  EXPECT_EQ(store.taskRunStates(alice, "t1", ""), (States{{"completed", 1}}));
  EXPECT_TRUE(unsettledIDs(store, "alice").empty());

  // A deleted run no longer counts; a deleted turn's number is still never given out again.
  store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
    // r2 was the last of alice's runs in t1, so its removal empties the map.
    transaction.deleteRow(SecureLocalStoreTable::run, "r2", "alice");
    transaction.deleteRow(SecureLocalStoreTable::turn, "a", "alice");
  });
  EXPECT_EQ(store.taskRunStates(alice, "t1", ""), States{});
  // Turn a held generation 5 and the remaining turn b has 3, yet the answer stays 5. Recomputing
  // the maximum from the rows would break this.
  EXPECT_EQ(store.highestTurnGeneration(alice, "c1"), 5u);
}

}  // namespace
}  // namespace roridud
