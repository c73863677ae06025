// The append-only event log and the conversation runtime's multi-record transactions.
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "base/CanonicalEquality.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Text.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/EventCursor.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/ProviderCreateAttemptRecord.hpp"
#include "foundation/SecureLocalStoreImpl.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"

namespace roridud {

namespace {

constexpr std::int64_t interactionPageSize = 1'000;

[[noreturn]] void throwIdentityCollision() { throw LocalStoreFailure(LocalStoreError::identityCollision); }

// Takes the result of opening a box: an absent plaintext and one that does not parse as an event
// both become decryptionFailed, so callers handle one error for any unreadable row.
DurableAgentEvent decodeEvent(const std::optional<std::string>& plaintext) {
  if (!plaintext) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  try {
    return DurableAgentEvent::fromJson(json::parse(*plaintext, json::ParseOptions{json::ParseMode::lenient}));
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  }
}

}  // namespace

// --- Routines inside an operation's body --------------------------------------------------------------------

StoredAgentEvent SecureLocalStore::appendEventUnlocked(Transaction& transaction, const DurableAgentEvent& event) {
  // Appends the event, or finds the copy already stored, and returns the stored row in either
  // case. An empty provider identifier is refused because all such events of one run would share a
  // dedupe token, and the second would pass for a repeat of the first.
  if (event.providerEventID.empty()) throwIdentityCollision();
  Impl& impl = *transaction.impl_;
  const std::string ownerScope = transaction.ownerToken(event.ownerID.rawValue());
  // The token covers owner, provider, binding, run and provider event identifier. Each field
  // carries its byte count, so shifting a separator between fields changes the material: "a|b" and
  // "c" give "3:a|b|1:c", while "a" and "b|c" give "1:a|3:b|c".
  const std::string dedupeScope = transaction.lookupToken(
      "event", Impl::eventDedupeMaterial(event));
  std::string plaintext;
  try {
    plaintext = json::write(event.toJson());
  } catch (...) {
    throw LocalStoreFailure(LocalStoreError::encryptionFailed);
  }
  // The box is bound to this identifier, owner token and revision 1, so the row below must store
  // exactly these values or it can never be opened again.
  const Bytes box = impl.seal(plaintext, Impl::associatedData("Event", event.id.rawValue(), ownerScope, 1));

  // OR IGNORE turns a uniqueness conflict into a step that finishes without adding a row; the
  // select below then finds out which kind of conflict it was.
  auto insert = impl.database.prepare(
      "INSERT OR IGNORE INTO Event\n"
      "    (id, owner_scope, dedupe_scope, created_at_ms, revision, ciphertext)\n"
      "VALUES (?, ?, ?, ?, ?, ?);");
  insert.bindText(1, event.id.rawValue());
  insert.bindText(2, ownerScope);
  insert.bindText(3, dedupeScope);
  insert.bindInt64(4, Transaction::milliseconds(event.occurredAt));
  insert.bindInt64(5, 1);
  insert.bindBlob(6, box);
  insert.stepDone();
  // Must be read before another write on this connection replaces the count: 1 for a new row, 0
  // for an ignored one.
  const bool inserted = impl.database.changes() == 1;

  auto select = impl.database.prepare(
      "SELECT ingest_sequence, id, revision, ciphertext, owner_scope\n"
      "FROM Event WHERE dedupe_scope=?;");
  select.bindText(1, dedupeScope);
  // No row under the dedupe scope: the owner already used this event id for another provider event.
  if (!select.step()) throwIdentityCollision();
  // Identifier, revision and owner token come from the row, not from `event`: after an ignored
  // insert the row may carry another event identifier, and its box opens only with the values it
  // was sealed with.
  const std::int64_t sequence = select.columnInt64(0);
  const std::string id = select.columnText(1);
  const std::int64_t revision = select.columnInt64(2);
  const Bytes storedBox = select.columnBlob(3);
  const std::string storedOwnerScope = select.columnText(4);
  DurableAgentEvent stored =
      decodeEvent(impl.open(storedBox, Impl::associatedData("Event", id, storedOwnerScope, revision)));
  // A fresh insert is read back and decrypted as well, so the caller gets the sequence SQLite
  // assigned and an event known to decode.
  if (inserted) return StoredAgentEvent{EventCursor{sequence}, std::move(stored), true};
  // The earlier copy of the same provider event wins, whatever the new one says about itself.
  if (!sameText(stored.providerEventID, event.providerEventID) || stored.provider != event.provider ||
      !(stored.bindingID == event.bindingID) || !(stored.runID == event.runID)) {
    throwIdentityCollision();
  }
  return StoredAgentEvent{EventCursor{sequence}, std::move(stored), false};
}

// Looks a delivery up by the event it speaks for rather than by its own identifier. The event
// token includes the owner, so the same event identifier under two owners gives two tokens.
// Returns nothing when there is no row, but throws decryptionFailed when the row's box does not
// open.
std::optional<SpeechDeliveryRecord> SecureLocalStore::speechDeliveryUnlocked(Transaction& transaction,
                                                                             const OwnerID& ownerID,
                                                                             std::string_view eventID) {
  Impl& impl = *transaction.impl_;
  const std::string ownerScope = transaction.ownerToken(ownerID.rawValue());
  const std::string eventScope = transaction.lookupToken("speech-event", ownerID.rawValue() + "|" + std::string(eventID));
  auto statement = impl.database.prepare(
      "SELECT id, revision, ciphertext FROM SpeechDelivery\n"
      "WHERE owner_scope=? AND event_scope=?;");
  statement.bindText(1, ownerScope);
  statement.bindText(2, eventScope);
  if (!statement.step()) return std::nullopt;
  const std::string id = statement.columnText(0);
  const std::int64_t revision = statement.columnInt64(1);
  // The view points into SQLite's memory, so the box has to be opened before the statement is
  // stepped again or goes out of scope.
  const ByteView box = statement.columnBlobView(2);
  const auto plaintext = impl.open(box, Impl::associatedData("SpeechDelivery", id, ownerScope, revision));
  if (!plaintext) throw LocalStoreFailure(LocalStoreError::decryptionFailed);
  return Transaction::decodeOrFail<SpeechDeliveryRecord>(*plaintext);
}

// Stores the delivery of a terminal event at most once, so repeating the call with the same
// content is harmless. It checks first for a delivery bound to the event, then for one under the
// same delivery identifier, and writes only when neither exists. A match must agree on run and
// text, and on the event in the second check, or the call ends in identityCollision.
void SecureLocalStore::ensureSpeechDeliveryUnlocked(Transaction& transaction, const SpeechDeliveryRecord& delivery,
                                                    const DurableAgentEvent& event) {
  if (!event.isTerminal || !(delivery.eventID == event.id) || !(delivery.ownerID == event.ownerID) ||
      !(delivery.runID == event.runID)) {
    throwIdentityCollision();
  }
  if (const auto bound = speechDeliveryUnlocked(transaction, delivery.ownerID, delivery.eventID.rawValue())) {
    if (!(bound->runID == delivery.runID) || !sameText(bound->text, delivery.text)) throwIdentityCollision();
    // The stored delivery stays as it is, even if its identifier differs from the new one, so an
    // event does not gain a second delivery.
    return;
  }
  try {
    const auto existing = transaction.loadVersioned<SpeechDeliveryRecord>(delivery.id.rawValue(), delivery.ownerID);
    if (!(existing.record.eventID == delivery.eventID) || !(existing.record.runID == delivery.runID) ||
        !sameText(existing.record.text, delivery.text)) {
      throwIdentityCollision();
    }
  } catch (const LocalStoreFailure& failure) {
    // Only a missing record leads to the write. The collision thrown inside the try block also
    // lands here and is passed on, as are decryption errors.
    if (failure.code() != LocalStoreError::recordNotFound) throw;
    transaction.upsert(delivery);
  }
}

// Reads page by page until a page comes back short: 2,500 records take pages of 1,000, 1,000 and
// 500, while exactly 2,000 take a third, empty page. The callers delete and rewrite rows only
// after the whole list is in memory; deleting between pages would shift the offsets and skip
// records.
std::vector<PendingInteractionRecord> SecureLocalStore::allPendingInteractionsUnlocked(Transaction& transaction,
                                                                                       const OwnerID& ownerID) {
  std::vector<PendingInteractionRecord> records;
  for (std::int64_t offset = 0;; offset += interactionPageSize) {
    auto page = transaction.list<PendingInteractionRecord>(ownerID, interactionPageSize, offset);
    const bool last = static_cast<std::int64_t>(page.size()) < interactionPageSize;
    std::move(page.begin(), page.end(), std::back_inserter(records));
    if (last) return records;
  }
}

// --- Public operations -------------------------------------------------------------------------------------------

void SecureLocalStore::commitRuntimeDispatch(const VoiceConversationRecord& conversation, const VoiceTurnRecord& turn,
                                             const AgentTaskRecord& task, const SessionBindingRecord& binding,
                                             const AgentRunRecord& run) {
  // One transaction covers the five records, so a failed upsert leaves none of them behind and no
  // run is stored without its task, turn and binding.
  withImmediateTransaction([&](Transaction& transaction) {
    transaction.upsert(conversation);
    transaction.upsert(turn);
    transaction.upsert(task);
    transaction.upsert(binding);
    transaction.upsert(run);
  });
}

// Moves run, task and turn forward together with the event that caused it. Returns nothing when no
// event was given; otherwise the stored event, with `inserted` false for a repeat.
std::optional<StoredAgentEvent> SecureLocalStore::commitRuntimeTransition(
    const AgentRunRecord& run, const AgentTaskRecord& task, const VoiceTurnRecord& turn,
    const std::optional<PendingInteractionRecord>& interaction, const std::optional<DurableAgentEvent>& event,
    const std::optional<SpeechDeliveryRecord>& speech) {
  return withImmediateTransaction([&](Transaction& transaction) -> std::optional<StoredAgentEvent> {
    std::optional<StoredAgentEvent> stored;
    // The append comes first because its outcome decides whether the records below are written at
    // all. A collision thrown here undoes the whole transition.
    if (event) stored = appendEventUnlocked(transaction, *event);
    // A provider event seen before changes nothing: its records were written with it the first time.
    if (!stored || stored->inserted) {
      transaction.upsert(run);
      transaction.upsert(task);
      transaction.upsert(turn);
      if (interaction) {
        for (auto& existing : allPendingInteractionsUnlocked(transaction, interaction->ownerID)) {
          // Interactions without a derived identity are removed, whichever run of this owner they
          // belong to, before any other rule looks at them.
          if (!existing.hasDerivedIdentity()) {
            transaction.deleteRow(Table::pendingInteraction, existing.id.rawValue(), interaction->ownerID.rawValue());
            continue;
          }
          // An earlier version of the same interaction is not expired; the upsert after the loop
          // replaces it.
          if (existing.id == interaction->id) continue;
          // A new interaction supersedes the acknowledged ones of the same run and generation.
          // Other states, runs and generations are left alone.
          if (existing.runID == interaction->runID && existing.generation == interaction->generation &&
              existing.state == ProviderInteractionState::acknowledged) {
            existing.state = ProviderInteractionState::expired;
            // The time never moves backwards: a record updated at 10:05 keeps that time when the
            // new interaction was created at 10:03.
            existing.updatedAt = std::max(existing.updatedAt, interaction->createdAt);
            transaction.upsert(existing);
          }
        }
        transaction.upsert(*interaction);
      }
    }
    // This also runs for a repeated event, and then adds the delivery if it is still absent. The
    // stored event is passed, not the caller's copy, so the delivery must match the identifier the
    // log holds. Without an event, `speech` is not written.
    if (speech && stored) ensureSpeechDeliveryUnlocked(transaction, *speech, stored->event);
    return stored;
  });
}

// Returns the owner's events in log order, starting after the cursor: with 41 the first candidate
// is sequence 42. To continue, pass the cursor of the last event received. One unreadable event
// fails the whole call with decryptionFailed.
std::vector<StoredAgentEvent> SecureLocalStore::replayEvents(const OwnerID& ownerID, EventCursor after,
                                                             std::int64_t limit) {
  return queue_->sync([&]() {
    Transaction transaction(*impl_);
    const std::string ownerScope = transaction.ownerToken(ownerID.rawValue());
    auto statement = impl_->database.prepare(
        "SELECT ingest_sequence, id, revision, ciphertext\n"
        "FROM \"Event\"\n"
        "WHERE owner_scope = ? AND ingest_sequence > ?\n"
        "ORDER BY ingest_sequence ASC LIMIT ?;");
    statement.bindText(1, ownerScope);
    statement.bindInt64(2, after.rawValue);
    // A limit of 0 or less still reads one event, and 5,000 reads 1,000. The clamp also makes the
    // narrowing to 32 bits lossless.
    statement.bindInt(3, static_cast<std::int32_t>(std::clamp<std::int64_t>(limit, 1, 1'000)));
    std::vector<StoredAgentEvent> events;
    while (statement.step()) {
      const std::int64_t sequence = statement.columnInt64(0);
      const std::string id = statement.columnText(1);
      const std::int64_t revision = statement.columnInt64(2);
      const ByteView box = statement.columnBlobView(3);
      events.push_back(StoredAgentEvent{
          EventCursor{sequence}, decodeEvent(impl_->open(box, Impl::associatedData("Event", id, ownerScope, revision))),
          false});
    }
    return events;
  });
}

// The owner token is part of the query, so another owner's event identifier gives nothing, just
// like an unknown one. A row that exists but does not open is decryptionFailed instead.
std::optional<DurableAgentEvent> SecureLocalStore::event(const OwnerID& ownerID, std::string_view eventID) {
  return queue_->sync([&]() -> std::optional<DurableAgentEvent> {
    Transaction transaction(*impl_);
    const std::string ownerScope = transaction.ownerToken(ownerID.rawValue());
    auto statement = impl_->database.prepareCached(
        "SELECT id, revision, ciphertext FROM \"Event\" WHERE owner_scope = ? AND id = ?;");
    statement.bindText(1, ownerScope);
    statement.bindText(2, eventID);
    if (!statement.step()) return std::nullopt;
    const std::string id = statement.columnText(0);
    const std::int64_t revision = statement.columnInt64(1);
    return decodeEvent(
        impl_->open(statement.columnBlobView(2), Impl::associatedData("Event", id, ownerScope, revision)));
  });
}

// Collects the owner's interactions that still need attention and repairs their stored states in
// the same transaction, so the returned list and the table agree.
std::vector<PendingInteractionRecord> SecureLocalStore::recoverPendingInteractions(const OwnerID& ownerID) {
  return withImmediateTransaction([&](Transaction& transaction) {
    std::vector<PendingInteractionRecord> recovering;
    for (auto& record : allPendingInteractionsUnlocked(transaction, ownerID)) {
      if (!record.hasDerivedIdentity()) {
        transaction.deleteRow(Table::pendingInteraction, record.id.rawValue(), ownerID.rawValue());
        continue;
      }
      // A dispatch that may or may not have reached the provider is never repeated blindly.
      if (record.state == ProviderInteractionState::dispatching) {
        record.state = ProviderInteractionState::ambiguous;
        record.updatedAt = transaction.now();
        transaction.upsert(record);
      }
      // Tested after the change above, so a record that was dispatching is judged as ambiguous.
      // The move comes last because the upsert still needs the record.
      if (needsRecovery(record.state)) recovering.push_back(std::move(record));
    }
    return recovering;
  });
}

// The tombstone must name the same owner and record, and its kind must be "context" in any letter
// case. This is checked before the transaction starts, so a mismatch touches no row.
void SecureLocalStore::deleteContext(std::string_view id, const OwnerID& ownerID, const TombstoneRecord& tombstone) {
  if (!(tombstone.ownerID == ownerID) || text::lowercased(tombstone.deletedRecordKind) != "context" ||
      !sameText(tombstone.deletedRecordID, id)) {
    throw local_store_error::invalidStateTransition("Context deletion requires an exact tombstone.");
  }
  withImmediateTransaction([&](Transaction& transaction) {
    (void)transaction.loadVersioned<ContextRecord>(id, ownerID);
    // The tombstone is written in the same transaction as the deletion. If the delete below
    // removes no row, the exception takes the tombstone back as well.
    transaction.upsert(tombstone);
    auto statement = impl_->database.prepare("DELETE FROM Context WHERE id=? AND owner_scope=?;");
    statement.bindText(1, id);
    statement.bindText(2, transaction.ownerToken(ownerID.rawValue()));
    // The count belongs to the latest write, so it has to be read right after the delete; the
    // tombstone's own write set it before.
    if (statement.stepResult() != SQLITE_DONE || impl_->database.changes() != 1) {
      throw LocalStoreFailure(LocalStoreError::recordNotFound);
    }
  });
}

// Deletes the context only if it is still at the revision and from the source the caller last saw.
// With expected revision 3, a record since rewritten as revision 4 stays and the call fails with
// record_revision_conflict. An absent record fails earlier, while loading.
void SecureLocalStore::compareAndDeleteEphemeralContext(std::string_view id, const OwnerID& ownerID,
                                                        std::int64_t expectedRevision,
                                                        std::string_view expectedSourceID) {
  withImmediateTransaction([&](Transaction& transaction) {
    const auto loaded = transaction.loadVersioned<ContextRecord>(id, ownerID);
    const auto conflict = local_store_error::invalidStateTransition("record_revision_conflict");
    if (loaded.revision != expectedRevision) throw conflict;
    if (!sameText(loaded.record.sourceID, expectedSourceID)) {
      throw local_store_error::invalidStateTransition("context_source_mismatch");
    }
    // The revision is repeated in the condition, so the delete itself cannot remove a row at
    // another revision; a count other than 1 is reported as the same conflict.
    auto statement = impl_->database.prepare("DELETE FROM Context WHERE id=? AND owner_scope=? AND revision=?;");
    statement.bindText(1, id);
    statement.bindText(2, transaction.ownerToken(ownerID.rawValue()));
    statement.bindInt64(3, expectedRevision);
    if (statement.stepResult() != SQLITE_DONE || impl_->database.changes() != 1) throw conflict;
  });
}

// Deleting an entry that is not there succeeds, so a removal can be repeated; the number of
// deleted rows is not looked at.
void SecureLocalStore::removeOutbox(std::string_view id, const OwnerID& ownerID) {
  withImmediateTransaction([&](Transaction& transaction) {
    auto statement = impl_->database.prepare("DELETE FROM Outbox WHERE id=? AND owner_scope=?;");
    statement.bindText(1, id);
    statement.bindText(2, transaction.ownerToken(ownerID.rawValue()));
    statement.stepDone();
  });
}

// Removes the entries in one transaction, all or none. Unknown and duplicate identifiers delete
// nothing and do not fail, and an empty list returns without opening a transaction.
void SecureLocalStore::removeOutbox(const std::vector<std::string>& ids, const OwnerID& ownerID) {
  if (ids.empty()) return;
  withImmediateTransaction([&](Transaction& transaction) {
    const std::string ownerScope = transaction.ownerToken(ownerID.rawValue());
    auto statement = impl_->database.prepare("DELETE FROM Outbox WHERE id=? AND owner_scope=?;");
    for (const std::string& id : ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
      // first pass the reset has nothing to do.
      statement.reset();
      statement.bindText(1, id);
      statement.bindText(2, ownerScope);
      statement.stepDone();
    }
  });
}

// Applies two limits in turn: age first, then number. The second therefore counts only the
// attempts that survived the first, and `keepingNewest` does not protect an attempt that is too
// old.
void SecureLocalStore::pruneProviderCreateAttempts(const OwnerID& ownerID, Date olderThan,
                                                   std::int64_t keepingNewest) {
  withImmediateTransaction([&](Transaction& transaction) {
    const std::string ownerScope = transaction.ownerToken(ownerID.rawValue());
    auto stale = impl_->database.prepare("DELETE FROM ProviderCreateAttempt WHERE owner_scope=? AND updated_at_ms<?;");
    stale.bindText(1, ownerScope);
    // The comparison is strict, so an attempt updated exactly at the cutoff millisecond stays.
    stale.bindInt64(2, Transaction::milliseconds(olderThan));
    stale.stepDone();
    // The inner query skips the newest rows and yields the rest: with five left and keepingNewest
    // 3, the two oldest are deleted. SQLite accepts OFFSET only after a LIMIT, and -1 means no
    // limit. Ordering by id as well settles which rows stay when times are equal.
    auto surplus = impl_->database.prepare(
        "DELETE FROM ProviderCreateAttempt\n"
        "WHERE owner_scope=? AND id IN (\n"
        "    SELECT id FROM ProviderCreateAttempt\n"
        "    WHERE owner_scope=?\n"
        "    ORDER BY updated_at_ms DESC, id DESC\n"
        "    LIMIT -1 OFFSET ?\n"
        ");");
    surplus.bindText(1, ownerScope);
    surplus.bindText(2, ownerScope);
    // Capped before the cast, since a count above the 32-bit maximum would otherwise wrap and
    // could turn negative, which SQLite treats as an offset of 0 and so would delete every row of
    // the owner.
    surplus.bindInt(3, static_cast<std::int32_t>(
                           std::min<std::int64_t>(keepingNewest, std::numeric_limits<std::int32_t>::max())));
    surplus.stepDone();
  });
}

}  // namespace roridud
