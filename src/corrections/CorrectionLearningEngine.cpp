/*
 * Keeps one owner's correction memories, with the evidence, tombstones and audit trail behind
 * them, in a snapshot that is loaded once and saved after each change. Registration checks an
 * observation, records its evidence, recomputes the affected group and saves; a failed save puts
 * the snapshot back. After a successful save the hot-word lists are rebuilt and swapped in under a
 * lock of their own, so hot-word readers never wait for the store. Context retrieval reads the
 * snapshot itself, under the main lock that registration also holds.
 */
#include "corrections/CorrectionLearningEngine.hpp"

#include <algorithm>
#include <string>
#include <set>
#include <unordered_set>

#include "base/Text.hpp"
#include "base/async/SystemClock.hpp"
#include "corrections/CorrectionText.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

namespace {

// Added to the time of a new memory's first observation to give its initial expiresAt.
constexpr double kFirstEvidenceLifetime = 2'592'000;

// Characters as a person counts them; plain ASCII without a CR (which pairs with LF) without asking ICU.
std::size_t characterCount(std::string_view text) {
  // CR followed by LF is one character to a person but two bytes: "a\r\nb" has four bytes and
  // three characters. Text with a CR therefore takes the slower count even when it is ASCII.
  if (text::isAscii(text) && text.find('\r') == std::string_view::npos) return text.size();
  return text::graphemeCount(text);
}

std::string hexOf(const std::vector<std::string_view>& parts) { return correction_text::digestHex(parts); }

// What a change made to the engine's snapshot in place, so that a failed save can put it back exactly: the
// lists registration appends to only grow, and the memories it may rewrite or remove are kept whole.
class SnapshotUndo {
 public:
  // Records the list lengths as they are now, so it must be built before the first append;
  // whatever lies beyond these lengths later counts as new.
  SnapshotUndo(const CorrectionLearningSnapshot& snapshot)
      : evidenceSize_(snapshot.evidence.size()), auditSize_(snapshot.audit.size()) {}

  // Keeps every memory with one of these identifiers, where it stands.
  void keepMemories(const CorrectionLearningSnapshot& snapshot, std::set<std::string, std::less<>> ids) {
    // An identifier that is not in the snapshot yet is kept as well. That is how restore knows to
    // remove a memory the change has added.
    ids_ = std::move(ids);
    // Walking the list in order leaves the kept positions ascending, which restore depends on.
    for (std::size_t i = 0; i < snapshot.memories.size(); ++i) {
      if (ids_.contains(snapshot.memories[i].memoryID)) kept_.emplace_back(i, snapshot.memories[i]);
    }
  }

  // The change as the store is told it, and how much it grew the stored text of `after`.
  [[nodiscard]] CorrectionSnapshotChange change() const {
    // Names each identifier that was kept, including memories the change has since removed.
    return {.firstNewEvidence = evidenceSize_, .firstNewAudit = auditSize_, .memoryIDs = {ids_.begin(), ids_.end()}};
  }
  // Works out the growth from the touched memories and the appended entries alone, without
  // encoding the whole snapshot. The result is right only if no memory outside ids_ was changed.
  [[nodiscard]] std::int64_t bytesDelta(const CorrectionLearningSnapshot& after) const {
    std::int64_t memoryBytes = 0;
    std::size_t presentAfter = 0;
    for (const CorrectionMemory& memory : after.memories) {
      if (!ids_.contains(memory.memoryID)) continue;
      ++presentAfter;
      memoryBytes += static_cast<std::int64_t>(encodedCorrectionBytes(memory));
    }
    for (const auto& [index, memory] : kept_) memoryBytes -= static_cast<std::int64_t>(encodedCorrectionBytes(memory));
    // The first argument is the number of memories before the change. If two of ten were kept and
    // one was added, there are now 11 with 3 of them touched, and 11 - 3 + 2 gives 10 again.
    std::int64_t delta = correctionArrayBytesDelta(after.memories.size() - presentAfter + kept_.size(),
                                                   after.memories.size(), memoryBytes);
    const auto appended = [](const auto& list, std::size_t from) {
      std::int64_t bytes = 0;
      for (std::size_t i = from; i < list.size(); ++i) bytes += static_cast<std::int64_t>(encodedCorrectionBytes(list[i]));
      return correctionArrayBytesDelta(from, list.size(), bytes);
    };
    return delta + appended(after.evidence, evidenceSize_) + appended(after.audit, auditSize_);
  }

  // Undoes the change once; the kept memories are moved out, so a second call would insert emptied
  // ones.
  void restore(CorrectionLearningSnapshot& snapshot) {
    snapshot.evidence.resize(evidenceSize_);
    snapshot.audit.resize(auditSize_);
    // No memory was announced as touched, as for a refusal or a duplicate, so cutting the two
    // lists back was enough.
    if (ids_.empty()) return;
    // Both rewritten and added memories go first, then the old ones return at their old positions
    // in ascending order. From [A, B, C] changed to [A, C, B2], erasing leaves [A, C] and
    // inserting B at 1 gives [A, B, C]. The untouched memories must have kept their order.
    std::erase_if(snapshot.memories, [&](const CorrectionMemory& memory) { return ids_.contains(memory.memoryID); });
    for (auto& [index, memory] : kept_) {
      snapshot.memories.insert(snapshot.memories.begin() + static_cast<std::ptrdiff_t>(index), std::move(memory));
    }
  }

 private:
  std::size_t evidenceSize_;
  std::size_t auditSize_;
  std::set<std::string, std::less<>> ids_;
  std::vector<std::pair<std::size_t, CorrectionMemory>> kept_;
};

// The operation identifier decides, so a second event for one operation is dropped, even when its
// action differs.
void appendAuditOnce(CorrectionLearningSnapshot& snapshot, CorrectionAuditEvent event) {
  const bool exists = std::any_of(snapshot.audit.begin(), snapshot.audit.end(),
                                  [&](const auto& existing) { return existing.operationID == event.operationID; });
  if (!exists) snapshot.audit.push_back(std::move(event));
}

CorrectionAuditEvent auditEvent(const OwnerID& owner, std::string operationID, std::optional<std::string> signalID,
                                const CorrectionObservation& observation, CorrectionAuditAction action,
                                std::string_view outcome, std::string reasonCode) {
  // Braced initializers run in order, so the digest reads operationID before a later field moves
  // it away.
  return {.auditID = "correction_audit_" + hexOf({owner.rawValue(), operationID, outcome}),
          .ownerID = owner,
          .operationID = std::move(operationID),
          .signalID = std::move(signalID),
          .sourceTurnID = observation.sourceTurnID,
          .action = action,
          .reasonCode = std::move(reasonCode),
          .occurredAt = observation.occurredAt};
}

}  // namespace

CorrectionLearningEngine::CorrectionLearningEngine(OwnerID ownerID, std::shared_ptr<CorrectionLearningStore> store,
                                                   Now now, Log log)
    : ownerID_(std::move(ownerID)),
      store_(std::move(store)),
      now_(std::move(now)),
      log_(std::move(log)),
      snapshot_{.ownerID = ownerID_, .memories = {}, .evidence = {}, .tombstones = {}, .audit = {}} {
  if (!now_) now_ = [] { return SystemClock::shared().wallNow(); };
  auto loaded = store_->loadCorrectionSnapshot(ownerID_);
  if (loaded) {
    // A snapshot of another owner or an unknown schema stops construction. Starting empty instead
    // would let the next save replace the stored data.
    if (!(loaded->ownerID == ownerID_) || (loaded->schemaVersion != 1 && loaded->schemaVersion != 2)) {
      throw CorrectionRejectionError(CorrectionRejection::invalidScope);
    }
    if (loaded->schemaVersion == 1) {
      *loaded = migrateToCurrentSchema(*loaded, ownerID_);
      // The migrated form is saved before the engine adopts it; if that save throws, no engine is
      // created.
      store_->saveCorrectionSnapshot(*loaded);
    }
    snapshot_ = std::move(*loaded);
  }
  const auto stored = store_->storedPayloadBytes();
  // Stores that cannot tell their payload size get it measured by encoding the snapshot. Later
  // saves add their growth to this figure to decide when to retire memories.
  payloadBytes_ = stored ? *stored : encodeCorrectionSnapshot(snapshot_).size();
  // No lock is needed yet, as no other thread can reach the engine before its constructor returns.
  published_ = hotwordsOf(snapshot_);
}

CorrectionLearningSnapshot CorrectionLearningEngine::currentSnapshot() const {
  const std::scoped_lock guard(lock_);
  return snapshot_;
}

// --- Hot-words ------------------------------------------------------------------------------------------------

CorrectionLearningEngine::PublishedHotwords CorrectionLearningEngine::hotwordsOf(
    const CorrectionLearningSnapshot& snapshot) {
  // Prepares the two lists the hot-word readers use. It works from the snapshot passed in, so it
  // can run on a working copy before that copy becomes the engine's own.
  std::vector<const CorrectionMemory*> promoted;
  std::vector<const CorrectionMemory*> candidates;
  for (const auto& memory : snapshot.memories) {
    // Only lexicon memories give hot-words. Those not yet promoted, one-shot ones included, go to
    // the candidates.
    if (memory.kind != CorrectionMemoryKind::lexicon) continue;
    (memory.stage == CorrectionEvidenceStage::promoted ? promoted : candidates).push_back(&memory);
  }
  // Newest first; equal times keep their order in the snapshot.
  const auto newestFirst = [](const CorrectionMemory* a, const CorrectionMemory* b) { return a->updatedAt > b->updatedAt; };
  std::stable_sort(promoted.begin(), promoted.end(), newestFirst);
  std::stable_sort(candidates.begin(), candidates.end(), newestFirst);

  PublishedHotwords published;
  std::unordered_set<std::string> seen;
  for (const CorrectionMemory* memory : promoted) {
    const std::string_view trimmed = text::trimmed(memory->preferredValue);
    if (trimmed.empty() || characterCount(trimmed) > maximumHotwordCharacters) continue;
    if (isMemoryForgotten(memory->memoryID, snapshot)) continue;
    // The first spelling seen wins, and the list runs newest first: a newer "Kafka" hides an older
    // "kafka". The check comes last so that a skipped memory cannot claim a spelling for itself.
    if (!seen.insert(text::lowercased(trimmed)).second) continue;
    published.promoted.emplace_back(trimmed);
  }
  // Duplicates stay in this list on purpose. Candidates expire, and the reader's time is not known
  // yet, so removing them here could let an expired entry hide one that is still valid.
  for (const CorrectionMemory* memory : candidates) {
    const std::string_view trimmed = text::trimmed(memory->preferredValue);
    if (trimmed.empty() || characterCount(trimmed) > maximumHotwordCharacters) continue;
    if (isMemoryForgotten(memory->memoryID, snapshot)) continue;
    published.candidates.push_back({std::string(trimmed), text::lowercased(trimmed), memory->expiresAt});
  }
  return published;
}

std::vector<std::string> CorrectionLearningEngine::promotedLexiconHotwords(std::int64_t limit) const {
  // Must come before the cast below, where a negative limit would turn into a huge unsigned one.
  if (limit <= 0) return {};
  // Takes the published lists' lock, not lock_, which a registration holds while the store is
  // writing.
  const std::scoped_lock guard(publishedLock_);
  const auto& all = published_.promoted;
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), static_cast<std::size_t>(limit)))};
}

std::vector<std::string> CorrectionLearningEngine::candidateLexiconHotwords(std::int64_t limit,
                                                                            std::optional<Date> at) const {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  // The clock is read before the lock is taken, so a caller-supplied clock function never runs
  // under it.
  const Date reference = at ? *at : now_();
  // The views point into the published candidates, which cannot be swapped out while the lock is
  // held.
  std::vector<std::string_view> seen;
  const std::scoped_lock guard(publishedLock_);
  for (const auto& candidate : published_.candidates) {
    if (out.size() == static_cast<std::size_t>(limit)) break;
    // An entry expires at its exact time: with expiresAt 100 it is offered at 99 but not at 100.
    if (candidate.expiresAt && !(*candidate.expiresAt > reference)) continue;
    // Checked after expiry, so an expired entry leaves its spelling free for an older one that is
    // still valid.
    if (std::find(seen.begin(), seen.end(), candidate.lowered) != seen.end()) continue;
    seen.push_back(candidate.lowered);
    out.push_back(candidate.text);
  }
  return out;
}

// --- Retrieval for context -------------------------------------------------------------------------------------

std::vector<CorrectionContextItem> CorrectionLearningEngine::retrieveForContextHub(
    const CorrectionContextQuery& query) const {
  // Held to the end, because the selection below works with pointers into snapshot_. The returned
  // items own their data and outlive the lock.
  const std::scoped_lock guard(lock_);
  std::vector<CorrectionContextItem> items;
  if (query.limit < 1) return items;
  const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(query.limit), maximumRetrievedItems);
  const std::string queryText = text::lowercased(normalizedForMigration(query.text));
  std::vector<const CorrectionMemory*> taken;
  for (const auto& memory : snapshot_.memories) {
    if (memory.stage != CorrectionEvidenceStage::promoted || !query.scopes.contains(memory.scope)) continue;
    if (isMemoryForgotten(memory.memoryID, snapshot_)) continue;
    // A style memory applies to any text. The others need their cue somewhere in the query,
    // ignoring case: cue "Jon" matches "call jon today", and also "jonas", since word boundaries
    // are not looked at.
    if (memory.kind != CorrectionMemoryKind::style &&
        queryText.find(text::lowercased(memory.cue)) == std::string::npos) {
      continue;
    }
    taken.push_back(&memory);
  }
  // Sorting comes before the cut, so the limit drops the least confident memories, and the older
  // ones among equals.
  std::stable_sort(taken.begin(), taken.end(), [](const auto* a, const auto* b) {
    if (a->confidence != b->confidence) return a->confidence > b->confidence;
    return a->updatedAt > b->updatedAt;
  });
  if (taken.size() > wanted) taken.resize(wanted);
  for (const auto* memory : taken) {
    const auto& provenance = memory->provenance;
    // Keeps the last entries of a long provenance list; the size check stops the subtraction from
    // stepping in front of the list's beginning.
    const auto first = provenance.size() > contextProvenanceEntries ? provenance.end() - contextProvenanceEntries
                                                                    : provenance.begin();
    // The three permissions at the end are false for every item, whatever its kind or confidence,
    // so a retrieved correction can inform an answer but carries no authority.
    items.push_back({.memoryID = memory->memoryID,
                     .kind = memory->kind,
                     .scope = memory->scope,
                     .cue = memory->cue,
                     .preferredValue = memory->preferredValue,
                     .confidence = memory->confidence,
                     .why = memory->why,
                     .provenance = {first, provenance.end()},
                     .receipt = memory->receipt,
                     .validAt = memory->validAt,
                     .version = memory->version,
                     .citation = "local-correction://" + memory->memoryID,
                     .mayAuthorizeSideEffects = false,
                     .maySatisfyApproval = false,
                     .mayCreatePermanentFact = false});
  }
  return items;
}

// --- Registration ------------------------------------------------------------------------------------------------

void CorrectionLearningEngine::publish(const CorrectionLearningSnapshot& saved) {
  // Built before the lock is taken, so readers wait only for the swap.
  PublishedHotwords hotwords = hotwordsOf(saved);
  {
    const std::scoped_lock guard(publishedLock_);
    std::swap(published_, hotwords);
  }
  // The replaced lists are freed here, on the saving thread, after the lock.
}

// Saves a whole snapshot. Expects lock_ to be held and leaves snapshot_ to the caller, who
// replaces it afterwards. When the save throws, the size and the published hot-words still
// describe the last saved state.
void CorrectionLearningEngine::commit(const CorrectionLearningSnapshot& working) {
  store_->saveCorrectionSnapshot(working);
  const auto stored = store_->storedPayloadBytes();
  payloadBytes_ = stored ? *stored : encodeCorrectionSnapshot(working).size();
  publish(working);
}

void CorrectionLearningEngine::commitChange(const CorrectionSnapshotChange& change, std::int64_t sizeDelta,
                                            std::string_view keepMemoryID) {
  // The sum is taken with signed numbers because a change may shrink the snapshot, and is held at
  // zero: 500 bytes with a delta of -600 gives 0 instead of wrapping.
  const auto after =
      static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(payloadBytes_) + sizeDelta));
  if (after <= retireAbove) {
    // snapshot_ already contains the change, so the store needs only to be told which parts are
    // new or touched.
    store_->saveCorrectionChange(snapshot_, change);
    payloadBytes_ = after;
    publish(snapshot_);
    return;
  }
  // Rare (once in hundreds of corrections near the bound): a copy keeps a failed save simple.
  CorrectionLearningSnapshot working = snapshot_;
  // keepMemoryID names the memory being registered, so that the retirement does not pick the one
  // just learned. It is empty when a refusal or a duplicate is being saved.
  const Retirement retired = retireLeastValued(working, after, retireTo, keepMemoryID);
  commit(working);
  // Replaced only after the commit. If that throws, snapshot_ still has the layout the caller's
  // undo was made for, and can be put back.
  snapshot_ = std::move(working);
  if (log_) {
    log_("纠错学习接近加密存储上限：已退役 " + std::to_string(retired.memories) + " 条最旧、最少确认的纠错记忆和 " +
         std::to_string(retired.unsupported) + " 条不再支持任何记忆的记录，快照现为 " + std::to_string(payloadBytes_) +
         " 字节（correction_learning_retired）");
  }
}

// The steps run in a fixed order: known signal, validation, tombstones, duplicate evidence, then
// the actual learning. Each early exit after the first saves an audit event, so the same signal is
// answered from the trail next time.
CorrectionRegistrationResult CorrectionLearningEngine::registerObservation(const CorrectionObservation& observation) {
  using Result = CorrectionRegistrationResult;
  const std::scoped_lock guard(lock_);
  CorrectionLearningSnapshot& snapshot = snapshot_;
  const std::string& owner = ownerID_.rawValue();

  // A signal that has any audit event is answered from the trail, without validation and without a save.
  const auto heard = std::find_if(snapshot.audit.begin(), snapshot.audit.end(),
                                  [&](const auto& event) { return event.signalID == observation.signalID; });
  if (heard != snapshot.audit.end()) {
    std::optional<std::string> memoryID;
    const auto entry = std::find_if(snapshot.evidence.begin(), snapshot.evidence.end(),
                                    [&](const auto& e) { return e.signalID == observation.signalID; });
    // Stays empty when the signal left an audit event but no evidence, as after a refusal.
    if (entry != snapshot.evidence.end()) memoryID = entry->memoryID;
    if (heard->action == CorrectionAuditAction::rejected) {
      // A repeated refusal gives its original reason again. A reason code that no longer parses
      // falls through and is reported as a duplicate signal.
      if (const auto reason = fromRawValue<CorrectionRejection>(heard->reasonCode)) return {Result::Rejected{*reason}};
    }
    return {Result::DuplicateSignal{memoryID}};
  }

  // The engine's snapshot is changed in place and put back exactly when the save fails: copying the whole
  // snapshot for every registration would cost more than everything else registration does.
  SnapshotUndo undo(snapshot);
  std::string keepMemoryID;
  // The change and its size are worked out when this is called, after all edits, and keepMemoryID
  // is read by reference because it is set further down. After a failed save the caller gets the
  // store's own exception.
  const auto commitOrRestore = [&] {
    try {
      commitChange(undo.change(), undo.bytesDelta(snapshot), keepMemoryID);
    } catch (...) {
      undo.restore(snapshot);
      throw;
    }
  };
  const auto refuse = [&](CorrectionRejection reason) -> Result {
    const bool validSignal = CorrectionOpaqueID::isValid(observation.signalID);
    // An invalid signal identifier is never stored. Its keyed digest, without the algorithm
    // prefix, names the operation instead, so the same bad identifier maps to one audit event. Its
    // signalID stays empty, so a repeat is validated again and not answered from the trail.
    std::string operationID =
        validSignal ? observation.signalID
                    : "rejected_" + CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, observation.signalID})
                                        .substr(std::string_view("hmac-sha256:").size());
    appendAuditOnce(snapshot, auditEvent(ownerID_, std::move(operationID),
                                         validSignal ? std::optional(observation.signalID) : std::nullopt, observation,
                                         CorrectionAuditAction::rejected, "rejected",
                                         std::string(rawValue(reason))));
    commitOrRestore();
    return {Result::Rejected{reason}};
  };

  ValidatedAttribution validated;
  try {
    // Only a rejection becomes a result; any other exception leaves the method with the snapshot
    // still untouched.
    validated = validate(observation);
  } catch (const CorrectionRejectionError& rejection) {
    return refuse(rejection.reason);
  }

  const std::string cue = normalizedForMigration(observation.cue);
  const std::string value = normalizedForMigration(observation.preferredValue);
  // Lowercase forms go into the identifiers, while the memory keeps the spelling as given: "Jon"
  // to "John" and "jon" to "john" are the same memory.
  const std::string loweredCue = text::lowercased(cue);
  const std::string loweredValue = text::lowercased(value);
  const std::string_view kind = rawValue(observation.kind);
  const std::string_view scopeKind = rawValue(observation.scope.kind);
  // This recipe has to stay stable. Changing a part or its order would give known corrections new
  // identifiers, and the tombstones of forgotten ones would no longer match.
  const std::string memoryID = "correction_" + hexOf({"v1", owner, kind, scopeKind, observation.scope.identifier,
                                                      loweredCue, loweredValue});
  // Leaves the owner out, unlike memoryID, so the same correction gets the same value under a
  // different owner identifier.
  const std::string syncID = "correction_sync_" + hexOf({"v1", kind, scopeKind, observation.scope.identifier,
                                                         loweredCue, loweredValue});

  // Runs before any evidence is added. A correction is blocked when its memory was forgotten, when
  // its sync identifier was, or when its own time falls under a clear.
  if (isMemoryForgotten(memoryID, snapshot) || isSyncMemoryForgotten(syncID, snapshot) ||
      isCleared(observation.occurredAt, snapshot)) {
    appendAuditOnce(snapshot, auditEvent(ownerID_, observation.signalID, observation.signalID, observation,
                                         CorrectionAuditAction::rejected, "rejected",
                                         std::string(rawValue(CorrectionRejection::blockedByTombstone))));
    commitOrRestore();
    return {Result::Rejected{CorrectionRejection::blockedByTombstone}};
  }

  // The same turn and the same attribution receipt are one independent piece of evidence (compared as the
  // length-framed pair they would digest to, which is the pair itself).
  const bool duplicate = std::any_of(snapshot.evidence.begin(), snapshot.evidence.end(), [&](const auto& entry) {
    // Retracted evidence does not count, so the same turn and receipt can support the memory again
    // after a retraction.
    return entry.memoryID == memoryID && !entry.retractedAt &&
           entry.sourceTurnID.rawValue() == observation.sourceTurnID.rawValue() &&
           entry.receiptID == validated.receiptID;
  });
  if (duplicate) {
    appendAuditOnce(snapshot, auditEvent(ownerID_, observation.signalID, observation.signalID, observation,
                                         CorrectionAuditAction::duplicate, "duplicate",
                                         "duplicate_independent_evidence"));
    commitOrRestore();
    return {Result::DuplicateEvidence{memoryID}};
  }

  // The memories this registration may rewrite or remove: the group's and the one it may add.
  std::set<std::string, std::less<>> touched{memoryID};
  // This selection has to cover each memory recomputeGroup may change for the same kind, scope and
  // cue. A change outside it would be neither rolled back nor reported to the store.
  for (const auto& memory : snapshot.memories) {
    if (memory.kind == observation.kind && memory.scope == observation.scope &&
        normalizedForMigration(memory.cue) == cue) {
      touched.insert(memory.memoryID);
    }
  }
  // Must precede the first edit of the memories, because it copies them as they are now.
  undo.keepMemories(snapshot, std::move(touched));
  keepMemoryID = memoryID;

  const std::string evidenceDigest = CorrectionDigest::parts({owner, cue, value, validated.receiptID});
  const CorrectionProvenance provenance{.signalID = observation.signalID,
                                        .sourceTurnID = observation.sourceTurnID,
                                        .sourceKind = validated.sourceKind,
                                        .receiptID = validated.receiptID,
                                        .evidenceDigest = evidenceDigest,
                                        .occurredAt = observation.occurredAt};
  // Added before the group is recomputed, so that the recomputation already sees this observation.
  snapshot.evidence.push_back({.signalID = observation.signalID,
                               .memoryID = memoryID,
                               .sourceTurnID = observation.sourceTurnID,
                               .receiptID = validated.receiptID,
                               .sourceKind = validated.sourceKind,
                               .evidenceDigest = evidenceDigest,
                               .occurredAt = observation.occurredAt,
                               .retractedAt = std::nullopt});
  const bool exists = std::any_of(snapshot.memories.begin(), snapshot.memories.end(),
                                  [&](const auto& memory) { return memory.memoryID == memoryID; });
  if (!exists) {
    // A starting record for first evidence, with low confidence and the lowest stage.
    // recomputeGroup runs right after and may change it or take it out again.
    snapshot.memories.push_back(
        {.memoryID = memoryID,
         .ownerID = ownerID_,
         .kind = observation.kind,
         .scope = observation.scope,
         .cue = cue,
         .preferredValue = value,
         .stage = CorrectionEvidenceStage::oneShot,
         .confidence = 0.35,
         .why = "One independently attributed correction; not active personalization.",
         .provenance = {provenance},
         .replicatedConfirmation = std::nullopt,
         .receipt = {.receiptID = memoryReceiptID(memoryID, {provenance}),
                     .independentEvidenceCount = 1,
                     .distinctTurnCount = 1,
                     .distinctAttributionReceiptCount = 1,
                     .hasContradiction = false,
                     .lastEvidenceAt = observation.occurredAt},
         .validAt = observation.occurredAt,
         .expiresAt = observation.occurredAt.adding(kFirstEvidenceLifetime),
         .version = 1,
         .createdAt = observation.occurredAt,
         .updatedAt = observation.occurredAt});
  }
  recomputeGroup(observation.kind, observation.scope, cue, snapshot, observation.occurredAt, true);
  appendAuditOnce(snapshot, auditEvent(ownerID_, observation.signalID, observation.signalID, observation,
                                       CorrectionAuditAction::accepted, "accepted", "attributed_correction"));
  commitOrRestore();

  // Searched again after the save, because the recomputation or a retirement may have moved the
  // memories. The reference still names snapshot_, so it sees the replaced contents too.
  const auto memory = std::find_if(snapshot.memories.begin(), snapshot.memories.end(),
                                   [&](const auto& m) { return m.memoryID == memoryID; });
  if (memory != snapshot.memories.end()) return {Result::Accepted{*memory}};
  // The evidence is recorded but supports nothing (its signal was retracted): the refusal's event exists
  // already under this signal, so this commit adds none.
  SnapshotUndo refusalUndo(snapshot);
  // The first save has succeeded, so the old undo must not be used again: if the next save failed,
  // it would remove evidence that the store already holds.
  undo = std::move(refusalUndo);
  return refuse(CorrectionRejection::noAttributedChange);
}

}  // namespace roridud
