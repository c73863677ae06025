// One exchange with the sync folder: the outbox goes out, the other devices' envelopes come in. The pass is built
// to make progress past bad objects: one that cannot be opened or is refused is a rejection in the report and is
// skipped, a failed push waits with a growing delay, a failed pull ends the pulling; only the store aborts it.

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string_view>

#include "foundation/OutboxRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "sync/FolderSyncTransport.hpp"
#include "sync/SyncContentPolicy.hpp"
#include "sync/SyncEngine.hpp"

namespace roridud::sync {

namespace {

constexpr std::size_t kRowsPerPass = 100;
constexpr std::int64_t kMostAttempts = 1'000'000;

bool isDue(const OutboxRecord& row, Date passTime) { return !row.nextAttemptAt || *row.nextAttemptAt <= passTime; }

std::int64_t pendingRows(const std::vector<OutboxRecord>& rows) {
  return std::count_if(rows.begin(), rows.end(), [](const OutboxRecord& row) { return row.recordKind == outboxRecordKind; });
}

// The identifier a remembered refusal names ("identifier@revision", or an identifier alone).
std::string_view refusedID(std::string_view entry) { return entry.substr(0, entry.find('@')); }

void forgetRefusal(SyncMergedState& state, std::string_view id) {
  std::erase_if(state.refusedEnvelopes, [&](const std::string& entry) { return refusedID(entry) == id; });
}

// Remembers an envelope refused at opening for the revision of the file that was read, dropping the oldest
// beyond the bound (those are pulled again).
void rememberRefused(SyncMergedState& state, const SyncTransportObject& object) {
  forgetRefusal(state, object.id);
  state.refusedEnvelopes.push_back(object.id + "@" + object.revision);
  if (state.refusedEnvelopes.size() > maximumRefusedEnvelopes) {
    state.refusedEnvelopes.erase(state.refusedEnvelopes.begin(),
                                 state.refusedEnvelopes.end() - static_cast<std::ptrdiff_t>(maximumRefusedEnvelopes));
  }
}

// The refused files a pull leaves out while they are unchanged. A refusal without a revision leaves nothing out.
std::map<std::string, std::string> unchangedRefusals(const SyncMergedState& state) {
  std::map<std::string, std::string> unchanged;
  for (const std::string& entry : state.refusedEnvelopes) {
    const auto at = entry.find('@');
    if (at != std::string::npos) unchanged[entry.substr(0, at)] = entry.substr(at + 1);
  }
  return unchanged;
}

}  // namespace

SyncOperation SyncEngine::open(const SyncTransportObject& object) const {
  if (object.data.size() > maximumEnvelopeBytes) throw SyncError(SyncError::Case::malformedEnvelope);
  SyncEncryptedEnvelope envelope;
  try {
    envelope = decodeEnvelope(std::string_view(reinterpret_cast<const char*>(object.data.data()), object.data.size()));
  } catch (...) {
    throw SyncError(SyncError::Case::malformedEnvelope);
  }
  const SyncEnvelopeHeader& header = envelope.header;
  if (header.version != envelopeVersion || header.envelopeID != object.id ||
      !FolderSyncTransport::validObjectID(header.envelopeID)) {
    throw SyncError(SyncError::Case::malformedEnvelope);
  }
  // No key is derived for another sync space, nor for a device name the policy refuses.
  if (header.ownerScope != ownerScope()) throw SyncError(SyncError::Case::wrongOwner);
  SyncContentPolicy::validateDeviceID(header.sourceDeviceID);
  SyncOperation operation = keys_.open(envelope);
  if (operation.sourceDeviceID() != header.sourceDeviceID || operation.logicalClock() != header.sourceSequence) {
    throw SyncError(SyncError::Case::malformedEnvelope);
  }
  return operation;
}

void SyncEngine::validate(const SyncOperation& operation) {
  SyncContentPolicy::validateDeviceID(operation.sourceDeviceID());
  if (const auto* deletion = std::get_if<SyncDeletion>(&operation.value)) {
    const SyncRecordKind kind = deletion->key.kind;
    const std::string& recordID = deletion->key.recordID;
    if (kind == SyncRecordKind::event) throw SyncError(SyncError::Case::appendOnlyConflict);
    SyncContentPolicy::validateRecordID(recordID);
    if (kind != SyncRecordKind::correction) {
      if (deletion->correctionTombstone) throw SyncError::invalidPayload("unexpected correction tombstone metadata");
      return;
    }
    if (!deletion->correctionTombstone) throw SyncError::invalidPayload("missing correction tombstone metadata");
    SyncContentPolicy::validate(*deletion->correctionTombstone);
    if (recordID != std::string(correctionTombstonePrefix) + deletion->correctionTombstone->tombstoneID) {
      throw SyncError::invalidPayload("correction tombstone identity mismatch");
    }
    return;
  }
  const auto& record = std::get<SyncVersionedRecord>(operation.value);
  if (record.payload.kind() != record.key.kind) throw SyncError::invalidPayload("kind mismatch");
  SyncContentPolicy::validate(record.key.recordID, record.payload);
}

void SyncEngine::pushDueRows(SyncTransport& transport, Date passTime, SyncReport& report) {
  std::vector<OutboxRecord> due;
  for (auto& row : store_.list<OutboxRecord>(ownerID_, 10'000, 0)) {
    if (due.size() == kRowsPerPass) break;
    if (row.recordKind == outboxRecordKind && isDue(row, passTime)) due.push_back(std::move(row));
  }
  if (due.empty()) return;
  std::vector<const OutboxRecord*> failed;
  std::vector<const OutboxRecord*> sent;
  std::vector<SyncTransportObject> objects;
  for (const OutboxRecord& row : due) {
    try {
      const std::string_view bytes(reinterpret_cast<const char*>(row.encryptedSyncEnvelope.data()),
                                   row.encryptedSyncEnvelope.size());
      const SyncEncryptedEnvelope envelope = decodeEnvelope(bytes);
      if (envelope.header.version != envelopeVersion || !FolderSyncTransport::validObjectID(envelope.header.envelopeID)) {
        throw SyncError(SyncError::Case::malformedEnvelope);
      }
      // The stored bytes go out as they are: a second serialization could differ from what was sealed.
      objects.push_back(SyncTransportObject{envelope.header.envelopeID, row.encryptedSyncEnvelope});
      sent.push_back(&row);
    } catch (...) {
      failed.push_back(&row);
    }
  }
  // The whole batch goes out at once, so that the folder is flushed once for it, and the rows of what is installed
  // leave the outbox together, in one commit: a row leaves only once its object is durable in the folder.
  std::vector<std::exception_ptr> outcomes;
  try {
    outcomes = transport.pushEach(objects);
  } catch (...) {
    outcomes.assign(objects.size(), std::current_exception());
  }
  if (outcomes.size() != objects.size()) {
    outcomes.assign(objects.size(), std::make_exception_ptr(SyncError(SyncError::Case::transportBoundaryViolation)));
  }
  std::vector<std::string> installed;
  std::vector<const OutboxRecord*> installedRows;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (outcomes[i]) {
      failed.push_back(sent[i]);
    } else {
      installed.push_back(sent[i]->id.rawValue());
      installedRows.push_back(sent[i]);
    }
  }
  if (!installed.empty()) {
    try {
      store_.removeOutbox(installed, ownerID_);
      if (pending_) *pending_ -= std::min(*pending_, installed.size());
      report.pushed += static_cast<std::int64_t>(installed.size());
    } catch (...) {
      // Still in the outbox: the next attempt finds the objects in the folder and removes the rows then.
      failed.insert(failed.end(), installedRows.begin(), installedRows.end());
    }
  }
  for (const OutboxRecord* row : failed) {
    ++report.transportFailures;
    (void)store_.update<OutboxRecord>(row->id.rawValue(), ownerID_, [&](OutboxRecord& stored) {
      stored.attemptCount = std::min(stored.attemptCount + 1, kMostAttempts);
      const auto exponent = std::min<std::int64_t>(stored.attemptCount, 8);
      stored.nextAttemptAt = passTime.adding(std::ldexp(1.0, static_cast<int>(exponent)));
    });
  }
}

bool SyncEngine::receive(const SyncTransportObject& object, SyncMergedState& working, Date passTime,
                         SyncReport& report, std::vector<TombstoneRecord>& tombstones) const {
  const std::string& id = object.id;
  auto& seen = working.seenEnvelopeIDs;
  if (seen.contains(id)) {
    ++report.duplicates;
    return false;
  }
  SyncOperation operation;
  try {
    operation = open(object);
  } catch (...) {
    report.rejected.push_back(rejectionCode(std::current_exception()));
    rememberRefused(working, object);
    return true;
  }
  // Opened at last (its file was completed or replaced): it is what the pass decides below, no longer refused.
  const auto before = working.refusedEnvelopes.size();
  forgetRefusal(working, id);
  const bool forgotten = working.refusedEnvelopes.size() != before;
  // With no room left to remember it, an envelope is still validated and merged (the newest come first), only not
  // remembered: a later pass opens it again and finds it a duplicate.
  const bool remembered = seen.size() < maximumSeenEnvelopes;
  if (!remembered) report.seenEnvelopeBoundMet = true;
  try {
    validate(operation);
  } catch (...) {
    if (remembered) seen.insert(id);
    report.rejected.push_back(rejectionCode(std::current_exception()));
    return remembered || forgotten;
  }
  if (remembered) seen.insert(id);
  bool changed = false;
  try {
    changed = merge(operation, working);
  } catch (...) {
    const SyncRejectionCode code = rejectionCode(std::current_exception());
    if (code == SyncRejectionCode::capacity) report.mergedEntryBoundMet = true;
    report.rejected.push_back(code);
    return remembered || forgotten;
  }
  working.logicalClock = std::max(working.logicalClock, operation.logicalClock());
  if (!changed) {
    ++report.duplicates;
    return true;
  }
  ++report.applied;
  if (const auto* deletion = std::get_if<SyncDeletion>(&operation.value)) {
    const auto entry = std::find_if(working.entries.begin(), working.entries.end(),
                                    [&](const SyncMergedEntry& e) { return e.key == deletion->key; });
    if (entry != working.entries.end() && entry->tombstone) {
      tombstones.push_back(makeDurableTombstone(*entry->tombstone, passTime));
    }
  }
  return true;
}

SyncReport SyncEngine::push(SyncTransport& transport) {
  const std::lock_guard lock(mutex_);
  SyncReport report;
  pushDueRows(transport, now_(), report);
  report.pendingOutbox = static_cast<std::int64_t>(countPending());
  return report;
}

SyncReport SyncEngine::synchronize(SyncTransport& transport, std::int64_t batchSize, std::int64_t maximumBatches) {
  const std::lock_guard lock(mutex_);
  const Date passTime = now_();
  SyncReport report;
  pushDueRows(transport, passTime, report);

  const std::int64_t limit = std::clamp<std::int64_t>(batchSize, 1, 500);
  const std::int64_t batches = std::clamp<std::int64_t>(maximumBatches, 1, 20);
  std::set<std::string> pulled;
  for (std::int64_t received = 0; received < batches; ++received) {
    std::set<std::string> excluded = snapshot_.seenEnvelopeIDs;
    excluded.insert(pulled.begin(), pulled.end());
    std::vector<SyncTransportObject> objects;
    try {
      objects = transport.pullChanged(excluded, unchangedRefusals(snapshot_), limit);
    } catch (...) {
      ++report.transportFailures;
      break;
    }
    if (transport.lastListingMetEntryLimit()) report.folderEntryBoundMet = true;
    SyncMergedState working = snapshot_;
    bool changed = false;
    // A full memory of seen envelopes forgets those the folder no longer lists (gone, or older than what it
    // lists): they cannot come back through this listing, and the room goes to the newest.
    if (received == 0 && working.seenEnvelopeIDs.size() >= maximumSeenEnvelopes) {
      const std::set<std::string> listed = transport.lastListedObjectIDs();
      changed = std::erase_if(working.seenEnvelopeIDs, [&](const std::string& id) { return !listed.contains(id); }) > 0;
    }
    if (objects.empty()) {
      if (changed) {
        working.updatedAt = passTime;
        commit(working, {}, {});
        snapshot_ = std::move(working);
      }
      break;
    }
    std::vector<TombstoneRecord> tombstones;
    for (const SyncTransportObject& object : objects) {
      ++report.received;
      pulled.insert(object.id);
      changed = receive(object, working, passTime, report, tombstones) || changed;
    }
    if (changed) {
      working.updatedAt = passTime;
      commit(working, {}, tombstones);
      snapshot_ = std::move(working);
    }
  }
  report.strayObjects = static_cast<std::int64_t>(transport.takeStrays().size());
  report.pendingOutbox = pendingRows(store_.list<OutboxRecord>(ownerID_, 10'000, 0));
  pending_ = static_cast<std::size_t>(report.pendingOutbox);
  return report;
}

}  // namespace roridud::sync
