// The summaries the store keeps beside the turns and runs of the conversation runtime: the highest turn
// generation of each conversation, the count of each work state among each task's runs, and the runs' unsettled
// marks. A long-lived user never closes the one conversation, so its turns and its task's runs grow for years;
// these let a dispatch, a transition and a restart read what they need in constant time instead of listing
// (and decrypting) every turn and run.
#include <sqlite3.h>

#include <map>
#include <set>
#include <utility>

#include "base/Json.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SecureLocalStoreImpl.hpp"
#include "foundation/VoiceTurnRecord.hpp"

namespace roridud {

namespace {

// Both kinds go into the material of summaryID, so changing either string would leave the stored
// summaries of that kind unreachable.
constexpr std::string_view turnGenerationKind = "turn-generation";
constexpr std::string_view taskRunStatesKind = "task-run-states";

// Text that does not parse and JSON that is not an object both end as decryptionFailed, the same
// error as a box that does not open.
json::Value parseSummary(const std::string& plaintext) {
  try {
    json::Value value = json::parse(plaintext, json::ParseOptions{json::ParseMode::lenient});
    if (!value.is_object()) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
    return value;
  } catch (const LocalStoreFailure&) {
    throw;
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
}

// No value means that no summary has been written yet. A summary that exists but cannot be read
// throws instead, so damage is not mistaken for a conversation without turns.
std::optional<std::uint64_t> highestOf(const std::optional<SecureLocalStore::Impl::Summary>& summary) {
  if (!summary) return std::nullopt;
  try {
    return json::get<std::uint64_t>(parseSummary(summary->plaintext), "highestGeneration");
  } catch (const LocalStoreFailure&) {
    throw;
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
}

std::map<std::string, std::int64_t> statesOf(const std::optional<SecureLocalStore::Impl::Summary>& summary) {
  std::map<std::string, std::int64_t> states;
  if (!summary) return states;
  try {
    const json::Value value = parseSummary(summary->plaintext);
    for (const auto& [state, count] : json::getObject(value, "states").items()) {
      // A negative stored count is read as 0. Such an entry stays in the map, so a caller that
      // wants only present states must drop the zeros itself.
      states[state] = std::max<std::int64_t>(json::as<std::int64_t>(count), 0);
    }
  } catch (const LocalStoreFailure&) {
    throw;
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  return states;
}

std::string generationPlaintext(std::uint64_t highest) {
  json::Value value = json::Value::object();
  // highestOf reads this same key, so the two must change together.
  value["highestGeneration"] = highest;
  return json::write(value);
}

std::string statesPlaintext(const std::map<std::string, std::int64_t>& states) {
  json::Value counts = json::Value::object();
  for (const auto& [state, count] : states) {
    // States that have dropped to 0 are not written: a=0 and b=2 become {"states":{"b":2}}. With
    // every count at 0 the row stays, holding an empty object.
    if (count > 0) counts[state] = count;
  }
  json::Value value = json::Value::object();
  value["states"] = std::move(counts);
  return json::write(value);
}

// A first summary gets revision 1, which satisfies the table's CHECK(revision > 0). The largest
// 64-bit value is refused, because adding one would overflow.
std::int64_t nextRevision(const std::optional<SecureLocalStore::Impl::Summary>& summary) {
  if (!summary) return 1;
  if (summary->revision < 0 || summary->revision == INT64_MAX) {
    throw local_store_error::invalidStateTransition("record_revision_exhausted");
  }
  return summary->revision + 1;
}

// Adds `delta` runs in `state` to the task's counts.
void countRun(SecureLocalStore::Impl& impl, std::string_view ownerRawValue, std::string_view ownerScope,
              std::string_view taskID, const std::string& state, std::int64_t delta) {
  // Reads, changes and rewrites one summary, so the caller must hold the write transaction around
  // it; otherwise two writers could start from the same count and lose one change.
  const std::string id = impl.summaryID(taskRunStatesKind, ownerRawValue, taskID);
  const auto summary = impl.readSummary(id, ownerScope);
  std::map<std::string, std::int64_t> states = statesOf(summary);
  // Indexing the map adds a state not counted before with 0, so its first run brings it to 1.
  std::int64_t& count = states[state];
  // Taking back stops at 0: a count of 2 with delta -1 gives 1, and a count of 0 stays 0.
  count = delta < 0 ? std::max<std::int64_t>(count + delta, 0) : count + delta;
  impl.writeSummary(id, ownerScope, nextRevision(summary), statesPlaintext(states));
}

// An empty result stands for any failure, and the caller chooses what it means: the build step
// skips the run, while taskRunStates reports an error.
std::optional<AgentRunRecord> decodeRun(const std::string& plaintext) noexcept {
  try {
    return AgentRunRecord::fromJson(json::parse(plaintext, json::ParseOptions{json::ParseMode::lenient}));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// --- Impl ----------------------------------------------------------------------------------------------------------

std::string SecureLocalStore::Impl::summaryID(std::string_view kind, std::string_view ownerRawValue,
                                              std::string_view recordID) const {
  // Owner u1 and task t9 give task-run-states|2:u1|2:t9. The lengths keep the two identifiers
  // apart whatever characters they contain, and the kind separates a turn summary from a run
  // summary for equal identifiers. The owner goes in as its raw value, not as the owner token used
  // for owner_scope.
  std::string material(kind);
  material.append("|").append(std::to_string(ownerRawValue.size())).append(":").append(ownerRawValue);
  material.append("|").append(std::to_string(recordID.size())).append(":").append(recordID);
  return lookupToken("runtime-summary", material);
}

std::optional<SecureLocalStore::Impl::Summary> SecureLocalStore::Impl::readSummary(const std::string& id,
                                                                                  std::string_view ownerScope) {
  auto statement =
      database.prepareCached("SELECT revision, ciphertext FROM RuntimeSummary WHERE owner_scope=? AND id=?;");
  statement.bindText(1, ownerScope);
  statement.bindText(2, id);
  // Only a missing row yields no value; a row that is there but does not open throws.
  if (!statement.step()) return std::nullopt;
  Summary summary;
  summary.revision = statement.columnInt64(0);
  // The associated data is rebuilt from the row's own revision, so it must equal the one
  // writeSummary sealed with.
  if (!openInto(statement.columnBlobView(1), associatedData(summaryTable, id, ownerScope, summary.revision),
                summary.plaintext)) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
  return summary;
}

void SecureLocalStore::Impl::writeSummary(const std::string& id, std::string_view ownerScope, std::int64_t revision,
                                          std::string_view plaintext) {
  // The revision sealed here and the one bound to the revision column below must be the same
  // number, or readSummary could not open the row again.
  const Bytes box = seal(plaintext, associatedData(summaryTable, id, ownerScope, revision));
  const std::int64_t now = nowMilliseconds();
  // One statement serves the first write and later ones. created_at_ms is absent from the update
  // list, so it keeps the time of the first write. The conflict target relies on the primary key
  // (owner_scope, id).
  auto statement = database.prepareCached(
      "INSERT INTO RuntimeSummary (id, owner_scope, created_at_ms, updated_at_ms, revision, ciphertext)\n"
      "VALUES (?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(owner_scope, id) DO UPDATE SET\n"
      "    updated_at_ms=excluded.updated_at_ms,\n"
      "    revision=excluded.revision,\n"
      "    ciphertext=excluded.ciphertext;");
  statement.bindText(1, id);
  statement.bindText(2, ownerScope);
  statement.bindInt64(3, now);
  statement.bindInt64(4, now);
  statement.bindInt64(5, revision);
  statement.bindBlob(6, box);
  statement.stepDone();
}

// Runs once, as step 9 of the ladder and inside its transaction; a second run would fail on the
// existing table. It scans runs and turns into memory first and writes marks and summaries
// afterwards.
void SecureLocalStore::Impl::buildRuntimeSummaries() {
  // SQLite accepts a new NOT NULL column on a table only with a default that is not null. With 0,
  // existing runs count as settled until the marks below are set.
  database.execute(
      "CREATE TABLE RuntimeSummary (\n"
      "    id TEXT NOT NULL,\n"
      "    owner_scope TEXT NOT NULL,\n"
      "    created_at_ms INTEGER NOT NULL,\n"
      "    updated_at_ms INTEGER NOT NULL,\n"
      "    revision INTEGER NOT NULL CHECK(revision > 0),\n"
      "    ciphertext BLOB NOT NULL,\n"
      "    PRIMARY KEY(owner_scope, id)\n"
      ");\n"
      "ALTER TABLE \"Run\" ADD COLUMN unsettled INTEGER NOT NULL DEFAULT 0;");

  // Keyed by (owner token, summary identifier). A row that does not open is left out, as if it were not
  // there: the store must still open, and no reader could use that row anyway.
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::map<std::string, std::int64_t>> runStates;
  // Held as (row identifier, owner token), the reverse of Key. The marks wait until the scan is
  // over, because SQLite does not define whether a running SELECT sees rows updated under it.
  std::vector<std::pair<std::string, std::string>> unsettledRows;
  std::string plaintext;
  {
    auto runs = database.prepare("SELECT id, owner_scope, revision, ciphertext FROM \"Run\";");
    while (runs.step()) {
      const std::string id = runs.columnText(0);
      const std::string ownerScope = runs.columnText(1);
      const std::int64_t revision = runs.columnInt64(2);
      const auto box = runs.columnBlobViewIfReadable(3);
      if (!box || !openInto(*box, associatedData("Run", id, ownerScope, revision), plaintext)) continue;
      const std::optional<AgentRunRecord> run = decodeRun(plaintext);
      if (!run) continue;
      // The owner token comes from the row and the summary identifier from the decrypted record.
      // Two runs of one task in the same state raise the same entry to 2.
      ++runStates[{ownerScope, summaryID(taskRunStatesKind, run->ownerID.rawValue(), run->taskID.rawValue())}]
                 [run->state];
      // Runs in a terminal state need no mark, as the column's default is already 0.
      if (!isTerminalWorkState(run->state)) unsettledRows.emplace_back(id, ownerScope);
    }
  }
  std::map<Key, std::uint64_t> highest;
  {
    auto turns = database.prepare("SELECT id, owner_scope, revision, ciphertext FROM \"Turn\";");
    while (turns.step()) {
      const std::string id = turns.columnText(0);
      const std::string ownerScope = turns.columnText(1);
      const std::int64_t revision = turns.columnInt64(2);
      const auto box = turns.columnBlobViewIfReadable(3);
      if (!box || !openInto(*box, associatedData("Turn", id, ownerScope, revision), plaintext)) continue;
      std::optional<VoiceTurnRecord> turn;
      try {
        turn = VoiceTurnRecord::fromJson(json::parse(plaintext, json::ParseOptions{json::ParseMode::lenient}));
      } catch (...) {
        continue;
      }
      const Key key{ownerScope, summaryID(turnGenerationKind, turn->ownerID.rawValue(), turn->conversationID.rawValue())};
      // emplace leaves an existing entry alone and reports it through added. Generations 3, 5, 4
      // therefore store 3, raise it to 5 and keep 5, so the order of rows does not matter.
      const auto [found, added] = highest.emplace(key, turn->generation);
      if (!added) found->second = std::max(found->second, turn->generation);
    }
  }
  std::fill(plaintext.begin(), plaintext.end(), '\0');

  auto mark = database.prepare("UPDATE \"Run\" SET unsettled=1 WHERE owner_scope=? AND id=?;");
  for (const auto& [id, ownerScope] : unsettledRows) {
    mark.reset();
    mark.clearBindings();
    mark.bindText(1, ownerScope);
    mark.bindText(2, id);
    mark.stepDone();
  }
  // The table was created in this same step, so revision 1 is right for each row, and the next
  // change writes 2. Key holds the owner token first, while writeSummary takes the identifier
  // first.
  for (const auto& [key, states] : runStates) writeSummary(key.second, key.first, 1, statesPlaintext(states));
  for (const auto& [key, generation] : highest) writeSummary(key.second, key.first, 1, generationPlaintext(generation));
  // Holds only marked runs, so its size follows the open runs and not the whole history. SQLite
  // uses a partial index only when the query's own condition implies unsettled = 1.
  database.execute(
      "CREATE INDEX RunOwnerUnsettled\n"
      "    ON \"Run\"(owner_scope, created_at_ms, id)\n"
      "    WHERE unsettled = 1;");
}

// --- Transaction: keeping the summaries as rows are written ------------------------------------------------------

void SecureLocalStore::Transaction::keepTurnSummary(std::string_view ownerRawValue, std::string_view ownerScope,
                                                    std::string_view conversationID, std::uint64_t generation) {
  const std::string id = impl_->summaryID(turnGenerationKind, ownerRawValue, conversationID);
  const auto summary = impl_->readSummary(id, ownerScope);
  const std::optional<std::uint64_t> highest = highestOf(summary);
  // The summary only ever rises. With 5 stored, generations 4 and 5 return without a write and 6
  // replaces it; with no summary yet, any generation is written.
  if (highest && *highest >= generation) return;
  impl_->writeSummary(id, ownerScope, nextRevision(summary), generationPlaintext(generation));
}

// Has to run before the new version of the run is stored, because it learns the previous task and
// state from the row still in the table. The result is true while the new state is not terminal,
// the same test that set the unsettled marks in the build step.
bool SecureLocalStore::Transaction::keepRunSummary(std::string_view storageID, std::string_view ownerRawValue,
                                                   std::string_view ownerScope, bool stored, std::string_view taskID,
                                                   std::string_view state) {
  std::optional<AgentRunRecord> before;
  if (stored) {
    // A stored row that no longer opens counted nowhere (see the ladder's step): nothing to take back.
    try {
      if (auto row = readRow(Table::run, storageID, ownerScope)) before = decodeRun(row->plaintext);
    } catch (const LocalStoreFailure& failure) {
      // Only a row that cannot be opened is passed over. Other failures go on to the caller, since
      // the counts could no longer be relied on.
      if (failure.code() != LocalStoreError::decryptionFailed) throw;
    }
  }
  // A rewrite that changes neither task nor state leaves the counts alone and spares two reads and
  // two sealed writes.
  const bool unchanged = before && before->taskID.rawValue() == taskID && before->state == state;
  if (!unchanged) {
    // A run going from state a to b takes 1 from a and adds 1 to b. Within one task both calls
    // rewrite the same summary, the second starting from the first one's result; if the task
    // changed, each call touches its own.
    if (before) countRun(*impl_, ownerRawValue, ownerScope, before->taskID.rawValue(), before->state, -1);
    countRun(*impl_, ownerRawValue, ownerScope, taskID, std::string(state), 1);
  }
  return !isTerminalWorkState(state);
}

// Must be called while the run's row still exists, as the task and state to take back are read
// from it. A missing or unreadable row takes nothing back.
void SecureLocalStore::Transaction::forgetRunSummary(std::string_view storageID, std::string_view ownerRawValue,
                                                     std::string_view ownerScope) {
  std::optional<AgentRunRecord> before;
  try {
    if (auto row = readRow(Table::run, storageID, ownerScope)) before = decodeRun(row->plaintext);
  } catch (const LocalStoreFailure& failure) {
    if (failure.code() != LocalStoreError::decryptionFailed) throw;
  }
  if (before) countRun(*impl_, ownerRawValue, ownerScope, before->taskID.rawValue(), before->state, -1);
}

// --- Public operations -------------------------------------------------------------------------------------------

std::optional<std::uint64_t> SecureLocalStore::highestTurnGeneration(const OwnerID& ownerID,
                                                                     std::string_view conversationID) {
  return withImmediateTransaction([&](Transaction& transaction) {
    return highestOf(impl_->readSummary(impl_->summaryID(turnGenerationKind, ownerID.rawValue(), conversationID),
                                        transaction.ownerToken(ownerID.rawValue())));
  });
}

// Returns the counts as they would be without leavingRunID. The subtraction is made on the
// returned map only; the stored summary is not changed.
std::map<std::string, std::int64_t> SecureLocalStore::taskRunStates(const OwnerID& ownerID, std::string_view taskID,
                                                                    std::string_view leavingRunID) {
  return withImmediateTransaction([&](Transaction& transaction) {
    const std::string ownerScope = transaction.ownerToken(ownerID.rawValue());
    std::map<std::string, std::int64_t> states =
        statesOf(impl_->readSummary(impl_->summaryID(taskRunStatesKind, ownerID.rawValue(), taskID), ownerScope));
    // If the leaving run is not stored, nothing is subtracted.
    if (auto row = transaction.readRow(Table::run, leavingRunID, ownerScope)) {
      const std::optional<AgentRunRecord> leaving = decodeRun(row->plaintext);
      // An unreadable run is an error here: its state is unknown, so there is no telling which
      // count to lower.
      if (!leaving) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
      const auto counted = states.find(leaving->state);
      // The decrement comes last in the condition, so it happens only for a run of this task whose
      // state is counted. A count of 2 becomes 1 and stays; a count of 1 becomes 0 and is erased.
      if (leaving->taskID.rawValue() == taskID && counted != states.end() && --counted->second <= 0) {
        states.erase(counted);
      }
    }
    // statesOf can hand over entries of 0, so this leaves only states that at least one run is in.
    std::erase_if(states, [](const auto& entry) { return entry.second <= 0; });
    return states;
  });
}

std::vector<AgentRunRecord> SecureLocalStore::unsettledRuns(const OwnerID& ownerID) {
  return withImmediateTransaction([&](Transaction& transaction) {
    std::vector<AgentRunRecord> runs;
    transaction.readUnsettledRows(Table::run, transaction.ownerToken(ownerID.rawValue()),
                                  [&](const Transaction::PageRow& row) {
                                    AgentRunRecord run = Transaction::decodeOrFail<AgentRunRecord>(*row.plaintext);
                                    // The mark only selects candidate rows. Owner and state are
                                    // checked again on the decrypted record, which decides whether
                                    // the run is returned.
                                    if (run.ownerID == ownerID && !isTerminalWorkState(run.state)) {
                                      runs.push_back(std::move(run));
                                    }
                                  });
    return runs;
  });
}

}  // namespace roridud
