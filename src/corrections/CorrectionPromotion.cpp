/*
 * Decides how far each learned correction is believed and which records go when the snapshot grows
 * too large. Memories with the same kind, scope and normalized cue form a group; recomputing a
 * group derives stage, confidence, receipt and expiry afresh from the ledger entries that still
 * count and from any paired-device confirmation. The tombstone predicates settle what still
 * counts, for recomputation and retirement alike. Cues must be normalized the same way everywhere,
 * since both grouping and the cross-device identifiers rest on it. All of it works on the snapshot
 * passed in and does no storing itself.
 */
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/Text.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

namespace {

// The three confidences rise with the stage. A conflict uses its own formula in recomputeGroup,
// capped below the candidate value.
constexpr double kOneShotConfidence = 0.35;
constexpr double kCandidateConfidence = 0.65;
constexpr double kPromotedConfidence = 0.92;
constexpr double kOneShotLifetime = 2'592'000;
constexpr double kCandidateLifetime = 7'776'000;
// With fewer local corrections than this, a confirmed memory is explained by its confirmation and
// not by a local count.
constexpr std::int64_t kLocalEvidenceForLocalExplanation = 3;

// Text that normalization leaves as it is, recognised without ICU: ASCII, no white space but single inner spaces.
bool isPlainNormalized(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  char previous = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Non-ASCII bytes may need composing, and tabs or newlines may need folding into a space, so
    // both go to the full normalization. Answering false for text that is in fact normalized costs
    // time but not correctness.
    if (byte >= 0x80 || (byte < 0x20) || byte == 0x7f) return false;
    if (c == ' ' && previous == ' ') return false;
    previous = c;
  }
  return true;
}

// The second argument must already be normalized; only the stored cue is normalized here. The
// comparison keeps case, so "Foo" and "foo" are different groups although syncMemoryID lowercases
// them to one identity.
bool cueMatches(std::string_view storedCue, std::string_view normalizedCue) {
  if (isPlainNormalized(storedCue)) return storedCue == normalizedCue;
  return CorrectionLearningEngine::normalizedForMigration(storedCue) == normalizedCue;
}

// A retraction can stand as a tombstone while the ledger entry itself carries no retraction time,
// so isActive has to ask both.
bool isRetractedSignal(std::string_view signalID, const CorrectionLearningSnapshot& snapshot) {
  return std::any_of(snapshot.tombstones.begin(), snapshot.tombstones.end(), [&](const auto& tombstone) {
    return tombstone.kind == CorrectionTombstoneKind::evidenceRetraction && tombstone.targetID == signalID;
  });
}

bool isActive(const CorrectionEvidenceLedgerEntry& entry, const CorrectionLearningSnapshot& snapshot) {
  return !entry.retractedAt && !isRetractedSignal(entry.signalID, snapshot) &&
         !CorrectionLearningEngine::isCleared(entry.occurredAt, snapshot);
}

std::string countExplanation(std::int64_t count, CorrectionEvidenceStage stage) {
  return std::to_string(count) + " independently attributed correction(s); stage " + std::string(rawValue(stage)) +
         ".";
}

}  // namespace

// --- Normalization, identifiers and opaque identifiers -------------------------------------------------------

std::string CorrectionLearningEngine::normalizedForMigration(std::string_view input) {
  if (isPlainNormalized(input)) return std::string(input);
  const std::string composed = text::nfc(input);
  // A view into the composed string, which therefore has to live until the function returns.
  const std::string_view trimmed = text::trimmed(composed);
  const auto scalars = text::decodeUtf8(trimmed);
  // Text that does not decode is returned trimmed, with its inner white space as it was, instead
  // of failing the caller.
  if (!scalars) return std::string(trimmed);
  std::string out;
  out.reserve(trimmed.size());
  bool inSpace = false;
  // A run of white space of any length becomes one plain space: "a", tab, space, "b" comes out as
  // "a b". Trimming came first, so no space is left at either end.
  for (const char32_t c : *scalars) {
    if (text::isWhitespace(c)) {
      if (!inSpace) out.push_back(' ');
      inSpace = true;
    } else {
      text::appendUtf8(out, c);
      inSpace = false;
    }
  }
  return out;
}

std::string CorrectionLearningEngine::syncMemoryID(CorrectionMemoryKind kind, const CorrectionScope& scope,
                                                   std::string_view cue, std::string_view preferredValue) {
  // Lowercasing makes the identity independent of how a device wrote the text: cues "Colour " and
  // "colour" in the same scope, with the same value, give the same identifier.
  const std::string loweredCue = text::lowercased(normalizedForMigration(cue));
  const std::string loweredValue = text::lowercased(normalizedForMigration(preferredValue));
  // Every part shapes the identifier, including the leading version text, so changing any of them
  // or their order would stop stored forgets from matching their memories.
  const std::string digest = CorrectionDigest::parts(
      {"v1", rawValue(kind), rawValue(scope.kind), scope.identifier, loweredCue, loweredValue});
  return "correction_sync_" + digest.substr(std::string_view("sha256:").size());
}

std::string CorrectionLearningEngine::syncMemoryID(const CorrectionMemory& memory) {
  return syncMemoryID(memory.kind, memory.scope, memory.cue, memory.preferredValue);
}

std::string CorrectionLearningEngine::memoryReceiptID(std::string_view memoryID,
                                                      const std::vector<CorrectionProvenance>& evidence) {
  // The digests enter in the order given, so the same evidence in another order gives another
  // receipt. recomputeGroup sorts its entries before calling.
  std::vector<std::string_view> parts;
  parts.reserve(evidence.size() + 1);
  parts.push_back(memoryID);
  for (const auto& entry : evidence) parts.push_back(entry.evidenceDigest);
  return "receipt_" + CorrectionDigest::parts(parts).substr(std::string_view("sha256:").size());
}

bool CorrectionOpaqueID::isValid(std::string_view identifier) {
  // The limit counts bytes, not characters, and is checked before decoding so that overlong input
  // costs nothing more.
  if (identifier.empty() || identifier.size() > maximumBytes) return false;
  const auto scalars = text::decodeUtf8(identifier);
  if (!scalars) return false;
  return std::all_of(scalars->begin(), scalars->end(), [](char32_t c) {
    return c == U'.' || c == U'_' || c == U':' || c == U'-' || text::isAlphanumeric(c);
  });
}

// --- Tombstone predicates ------------------------------------------------------------------------------------

bool CorrectionLearningEngine::isSyncMemoryForgotten(std::string_view syncID,
                                                     const CorrectionLearningSnapshot& snapshot) {
  // A forget without a cross-device identifier never matches here, because an empty optional does
  // not equal any string.
  return std::any_of(snapshot.tombstones.begin(), snapshot.tombstones.end(), [&](const auto& tombstone) {
    return tombstone.kind == CorrectionTombstoneKind::memoryForget && tombstone.syncTargetID == syncID;
  });
}

bool CorrectionLearningEngine::isMemoryForgotten(std::string_view memoryID,
                                                 const CorrectionLearningSnapshot& snapshot) {
  bool anySyncForget = false;
  for (const auto& tombstone : snapshot.tombstones) {
    if (tombstone.kind != CorrectionTombstoneKind::memoryForget) continue;
    // A forget that names the local identifier settles it even when the memory is no longer in the
    // snapshot.
    if (tombstone.targetID == memoryID) return true;
    anySyncForget = anySyncForget || tombstone.syncTargetID.has_value();
  }
  // The cross-device identity costs a digest: only worth it when some forget carries one.
  if (!anySyncForget) return false;
  // The cross-device comparison needs the memory's own cue and value, so an identifier with no
  // memory in the snapshot counts as not forgotten at this point.
  const auto memory = std::find_if(snapshot.memories.begin(), snapshot.memories.end(),
                                   [&](const auto& candidate) { return candidate.memoryID == memoryID; });
  return memory != snapshot.memories.end() && isSyncMemoryForgotten(syncMemoryID(*memory), snapshot);
}

bool CorrectionLearningEngine::isCleared(Date time, const CorrectionLearningSnapshot& snapshot) {
  // The barrier is inclusive: a clear at 20 covers evidence at 20 and earlier, not evidence at 21.
  return std::any_of(snapshot.tombstones.begin(), snapshot.tombstones.end(), [&](const auto& tombstone) {
    return tombstone.kind == CorrectionTombstoneKind::personalizationClear && tombstone.barrier() >= time;
  });
}

// --- Staged promotion ------------------------------------------------------------------------------------------

void CorrectionLearningEngine::recomputeGroup(CorrectionMemoryKind kind, const CorrectionScope& scope,
                                              std::string_view normalizedCue, CorrectionLearningSnapshot& snapshot,
                                              Date at, bool bumpVersion) {
  // One memory of the group with what supports it. The pointers lead into the snapshot's ledger
  // and memories, so neither list may grow, shrink or be reordered while members are in use.
  struct Member {
    std::size_t index;
    std::vector<const CorrectionEvidenceLedgerEntry*> active;
    const CorrectionReplicationProvenance* confirmation;
  };
  std::vector<Member> members;
  for (std::size_t i = 0; i < snapshot.memories.size(); ++i) {
    const auto& memory = snapshot.memories[i];
    if (memory.kind != kind || !(memory.scope == scope) || !cueMatches(memory.cue, normalizedCue)) continue;
    // A forgotten memory is left entirely alone: it is not rewritten, not erased, and cannot cause
    // a conflict with the others.
    if (isMemoryForgotten(memory.memoryID, snapshot)) continue;
    Member member{i, {}, nullptr};
    for (const auto& entry : snapshot.evidence) {
      if (entry.memoryID == memory.memoryID && isActive(entry, snapshot)) member.active.push_back(&entry);
    }
    if (memory.replicatedConfirmation && !isCleared(memory.replicatedConfirmation->confirmedAt, snapshot)) {
      member.confirmation = &*memory.replicatedConfirmation;
    }
    members.push_back(std::move(member));
  }
  // Group members share a cue, so two with live support are rival answers to it. A member whose
  // evidence was all retracted or cleared does not count, which is how a conflict ends.
  const auto live = std::count_if(members.begin(), members.end(),
                                  [](const Member& m) { return !m.active.empty() || m.confirmation != nullptr; });
  const bool conflict = live > 1;

  std::set<std::string> unsupported;
  for (auto& member : members) {
    CorrectionMemory& memory = snapshot.memories[member.index];
    if (member.active.empty() && member.confirmation == nullptr) {
      // Only noted here. Erasing now would shift the indices and confirmation pointers that later
      // members still use.
      unsupported.insert(memory.memoryID);
      continue;
    }
    auto& active = member.active;
    // The time order puts the earliest entry in front and the latest at the back, which the dates
    // below rely on. The signal identifier breaks ties, so the receipt does not depend on ledger
    // order.
    std::stable_sort(active.begin(), active.end(), [](const auto* a, const auto* b) {
      if (a->occurredAt != b->occurredAt) return a->occurredAt < b->occurredAt;
      return a->signalID < b->signalID;
    });
    std::set<std::string> turns;
    std::set<std::string> receipts;
    for (const auto* entry : active) {
      turns.insert(entry->sourceTurnID.rawValue());
      receipts.insert(entry->receiptID);
    }
    const auto distinctTurns = static_cast<std::int64_t>(turns.size());
    const auto distinctReceipts = static_cast<std::int64_t>(receipts.size());
    // Repeats within one turn or under one receipt add nothing: five entries from four turns but
    // only two receipts count as two.
    const std::int64_t independent = std::min(distinctTurns, distinctReceipts);
    const auto* confirmation = member.confirmation;
    // A confirmation can raise the basis but not lower it: one local correction with a confirmed
    // count of 3 gives 3, four local ones with the same confirmation give 4.
    const std::int64_t basis =
        confirmation != nullptr ? std::max(independent, confirmation->independentEvidenceCount) : independent;

    // Conflict is tested before the counts, so even well-supported rivals drop to candidate. A
    // basis of 1 gives 0.43, 2 gives 0.46, and from 3 on the cap holds it at 0.49.
    if (conflict) {
      memory.stage = CorrectionEvidenceStage::candidate;
      memory.confidence = std::min(0.4 + 0.03 * static_cast<double>(basis), 0.49);
    } else if (basis >= 3) {
      memory.stage = CorrectionEvidenceStage::promoted;
      memory.confidence = kPromotedConfidence;
    } else if (basis == 2) {
      memory.stage = CorrectionEvidenceStage::candidate;
      memory.confidence = kCandidateConfidence;
    } else {
      memory.stage = CorrectionEvidenceStage::oneShot;
      memory.confidence = kOneShotConfidence;
    }

    std::vector<CorrectionProvenance> provenance;
    provenance.reserve(active.size());
    for (const auto* entry : active) {
      provenance.push_back({.signalID = entry->signalID,
                            .sourceTurnID = entry->sourceTurnID,
                            .sourceKind = entry->sourceKind,
                            .receiptID = entry->receiptID,
                            .evidenceDigest = entry->evidenceDigest,
                            .occurredAt = entry->occurredAt});
    }

    if (conflict) {
      memory.why = "Conflicting confirmed corrections exist; personalization is suppressed.";
    } else if (confirmation != nullptr && independent < kLocalEvidenceForLocalExplanation) {
      memory.why = "Confirmed on a paired device; local evidence was not imported.";
    } else {
      memory.why = countExplanation(independent, memory.stage);
    }

    const std::optional<Date> latest = active.empty() ? std::nullopt : std::optional(active.back()->occurredAt);
    std::optional<Date> earliest = active.empty() ? std::nullopt : std::optional(active.front()->occurredAt);
    // The confirmation's receipt is used only when it stands for more evidence than there is
    // locally. On a tie, such as 3 against 3, the receipt is built from the local entries.
    if (confirmation != nullptr && confirmation->independentEvidenceCount > independent) {
      memory.receipt = {.receiptID = confirmation->confirmationReceiptID,
                        .independentEvidenceCount = confirmation->independentEvidenceCount,
                        .distinctTurnCount = confirmation->distinctTurnCount,
                        .distinctAttributionReceiptCount = confirmation->distinctAttributionReceiptCount,
                        .hasContradiction = conflict,
                        .lastEvidenceAt = confirmation->confirmedAt};
    } else {
      // Computed over the full provenance, before it is shortened below, so the receipt covers
      // each active entry and not just those kept for display in the memory.
      memory.receipt = {.receiptID = memoryReceiptID(memory.memoryID, provenance),
                        .independentEvidenceCount = independent,
                        .distinctTurnCount = distinctTurns,
                        .distinctAttributionReceiptCount = distinctReceipts,
                        .hasContradiction = conflict,
                        .lastEvidenceAt = latest.value_or(at)};
    }
    // The memory is valid from its oldest support, whether that is a local entry or the
    // confirmation.
    if (confirmation != nullptr) {
      earliest = earliest ? std::min(*earliest, confirmation->confirmedAt) : confirmation->confirmedAt;
    }
    memory.validAt = earliest.value_or(at);

    // Confirmed and promoted memories do not expire. The others run from their latest evidence,
    // not from the time of recomputation, so recomputing does not prolong them. An unconfirmed
    // memory in conflict gets the candidate lifetime.
    if (confirmation != nullptr || memory.stage == CorrectionEvidenceStage::promoted) {
      memory.expiresAt = std::nullopt;
    } else {
      const double lifetime = memory.stage == CorrectionEvidenceStage::candidate ? kCandidateLifetime : kOneShotLifetime;
      memory.expiresAt = latest.value_or(at).adding(lifetime);
    }

    // The list is in time order, so cutting from the front keeps the newest entries.
    if (provenance.size() > provenanceKept) {
      provenance.erase(provenance.begin(), provenance.end() - static_cast<std::ptrdiff_t>(provenanceKept));
    }
    memory.provenance = std::move(provenance);
    // Without the bump, derived fields are refreshed while version and update time stay put, so
    // the recomputation does not look like an edit.
    if (bumpVersion) {
      memory.version += 1;
      memory.updatedAt = at;
    }
  }

  // Safe only after the loop, when no index or pointer into the memories is used again.
  if (!unsupported.empty()) {
    std::erase_if(snapshot.memories, [&](const CorrectionMemory& m) { return unsupported.contains(m.memoryID); });
  }
}

void CorrectionLearningEngine::recomputeAll(CorrectionLearningSnapshot& snapshot, Date at, bool bumpVersion) {
  // The keys are copied out first because recomputeGroup may erase memories, which would break a
  // loop over them. Each group appears once; a repeat would bump its members' versions twice.
  std::vector<GroupKey> groups;
  for (const auto& memory : snapshot.memories) {
    GroupKey key{memory.kind, memory.scope, normalizedForMigration(memory.cue)};
    if (std::find(groups.begin(), groups.end(), key) == groups.end()) groups.push_back(std::move(key));
  }
  for (const auto& group : groups) recomputeGroup(group.kind, group.scope, group.cue, snapshot, at, bumpVersion);
}

// --- Retiring what is valued least -------------------------------------------------------------------------------

CorrectionLearningEngine::Retirement CorrectionLearningEngine::retireLeastValued(CorrectionLearningSnapshot& snapshot,
                                                                               std::size_t payloadBytes,
                                                                               std::size_t targetBytes,
                                                                               std::string_view keepMemoryID) {
  // Counts what goes in two tallies: unsupported records dropped in the first pass, and memories
  // given up in the second. A payload already within the target returns both untouched.
  Retirement retired;
  if (payloadBytes <= targetBytes) return retired;
  // Signed on purpose: the last removal usually frees more than needed and takes this below zero.
  // The early return above keeps the unsigned subtraction from wrapping.
  std::int64_t excess = static_cast<std::int64_t>(payloadBytes - targetBytes);

  // Removals are only marked until the end, so indices, and the string views used as map keys
  // below, stay valid throughout both passes.
  std::vector<bool> memoryGoes(snapshot.memories.size(), false);
  std::vector<bool> entryGoes(snapshot.evidence.size(), false);
  std::vector<bool> eventGoes(snapshot.audit.size(), false);
  std::unordered_map<std::string_view, std::size_t> memoryAt;
  std::vector<bool> forgotten(snapshot.memories.size(), false);
  for (std::size_t i = 0; i < snapshot.memories.size(); ++i) {
    memoryAt.emplace(snapshot.memories[i].memoryID, i);
    forgotten[i] = isMemoryForgotten(snapshot.memories[i].memoryID, snapshot);
  }
  std::unordered_multimap<std::string_view, std::size_t> entriesOf;
  std::unordered_set<std::string_view> supportingSignals;
  std::vector<bool> entrySupports(snapshot.evidence.size(), false);
  for (std::size_t i = 0; i < snapshot.evidence.size(); ++i) {
    const auto& entry = snapshot.evidence[i];
    entriesOf.emplace(entry.memoryID, i);
    const auto memory = memoryAt.find(entry.memoryID);
    // An entry supports something only if its memory is present and not forgotten and the entry is
    // still active. Entries left behind by a vanished memory therefore count as unsupported.
    entrySupports[i] = memory != memoryAt.end() && !forgotten[memory->second] && isActive(entry, snapshot);
    if (entrySupports[i]) supportingSignals.insert(entry.signalID);
  }
  std::unordered_multimap<std::string_view, std::size_t> eventsOf;
  for (std::size_t i = 0; i < snapshot.audit.size(); ++i) {
    if (snapshot.audit[i].signalID) eventsOf.emplace(*snapshot.audit[i].signalID, i);
  }

  // Each removal frees the record's own text and the comma before or after it.
  const auto dropEntry = [&](std::size_t i) {
    // An entry can be reached on its own and again through its memory; the mark keeps its bytes
    // from being subtracted twice.
    if (entryGoes[i]) return false;
    entryGoes[i] = true;
    excess -= static_cast<std::int64_t>(encodedCorrectionBytes(snapshot.evidence[i])) + 1;
    return true;
  };
  const auto dropEvent = [&](std::size_t i) {
    if (eventGoes[i]) return false;
    eventGoes[i] = true;
    excess -= static_cast<std::int64_t>(encodedCorrectionBytes(snapshot.audit[i])) + 1;
    return true;
  };
  // Takes the memory's ledger entries and their audit events along, so no entry outlives its
  // memory. It has no check for a repeated call; the callers pass each index at most once.
  const auto dropMemory = [&](std::size_t i) {
    memoryGoes[i] = true;
    excess -= static_cast<std::int64_t>(encodedCorrectionBytes(snapshot.memories[i])) + 1;
    const auto [first, last] = entriesOf.equal_range(snapshot.memories[i].memoryID);
    for (auto entry = first; entry != last; ++entry) {
      dropEntry(entry->second);
      const auto [firstEvent, lastEvent] = eventsOf.equal_range(snapshot.evidence[entry->second].signalID);
      for (auto event = firstEvent; event != lastEvent; ++event) dropEvent(event->second);
    }
    return true;
  };

  // What supports nothing, oldest first: a ledger entry that no longer counts, the audit event of a signal that
  // no entry of a kept memory carries (refusals, duplicates, retractions), a forgotten memory.
  enum class Unsupported { entry, event, memory };
  struct Candidate {
    Unsupported kind;
    std::size_t index;
    Date at;
  };
  std::vector<Candidate> unsupported;
  for (std::size_t i = 0; i < snapshot.evidence.size(); ++i) {
    if (!entrySupports[i]) unsupported.push_back({Unsupported::entry, i, snapshot.evidence[i].occurredAt});
  }
  for (std::size_t i = 0; i < snapshot.audit.size(); ++i) {
    const auto& signal = snapshot.audit[i].signalID;
    // An event without a signal, such as the one the schema migration adds, is not listed here or
    // in eventsOf, so it is never retired.
    if (signal && !supportingSignals.contains(*signal)) unsupported.push_back({Unsupported::event, i, snapshot.audit[i].occurredAt});
  }
  for (std::size_t i = 0; i < snapshot.memories.size(); ++i) {
    if (forgotten[i] && snapshot.memories[i].memoryID != keepMemoryID) {
      unsupported.push_back({Unsupported::memory, i, snapshot.memories[i].receipt.lastEvidenceAt});
    }
  }
  // The three kinds compete by age alone. At equal times the stable sort keeps the order of
  // collection: entries, then events, then memories.
  std::ranges::stable_sort(unsupported, {}, &Candidate::at);
  for (const Candidate& candidate : unsupported) {
    // Stops as soon as enough is freed, so a snapshot slightly over its target loses only its
    // oldest unsupported records.
    if (excess <= 0) break;
    bool dropped = false;
    switch (candidate.kind) {
      case Unsupported::entry: dropped = dropEntry(candidate.index); break;
      case Unsupported::event: dropped = dropEvent(candidate.index); break;
      case Unsupported::memory: dropped = dropMemory(candidate.index); break;
    }
    // Records already taken along by a forgotten memory are not counted again.
    if (dropped) ++retired.unsupported;
  }

  // Then memories by what their evidence is worth: unconfirmed one-shot, candidate, promoted, then confirmed on a
  // paired device; each kind oldest last evidence first.
  const auto worth = [](const CorrectionMemory& memory) {
    // A confirmation outranks the stage, so a confirmed one-shot memory is given up later than an
    // unconfirmed promoted one.
    if (memory.replicatedConfirmation) return 3;
    switch (memory.stage) {
      case CorrectionEvidenceStage::oneShot: return 0;
      case CorrectionEvidenceStage::candidate: return 1;
      case CorrectionEvidenceStage::promoted: return 2;
    }
    return 2;
  };
  std::vector<std::size_t> memories;
  for (std::size_t i = 0; i < snapshot.memories.size(); ++i) {
    // The memory to keep is exempt even when the target is still not met, so the result can remain
    // above it.
    if (!memoryGoes[i] && !forgotten[i] && snapshot.memories[i].memoryID != keepMemoryID) memories.push_back(i);
  }
  std::ranges::stable_sort(memories, [&](std::size_t a, std::size_t b) {
    const auto& left = snapshot.memories[a];
    const auto& right = snapshot.memories[b];
    if (worth(left) != worth(right)) return worth(left) < worth(right);
    return left.receipt.lastEvidenceAt < right.receipt.lastEvidenceAt;
  });
  for (const std::size_t i : memories) {
    if (excess <= 0) break;
    dropMemory(i);
    ++retired.memories;
  }

  // Closes the gaps in place and preserves the order of what stays. The index test avoids moving
  // an element onto itself.
  const auto keep = [](auto& list, const std::vector<bool>& goes) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (goes[i]) continue;
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.resize(kept);
  };
  // From here on the maps hold views into moved or destroyed strings and must not be read.
  // Tombstones are not touched, so what was forgotten or cleared stays so.
  keep(snapshot.memories, memoryGoes);
  keep(snapshot.evidence, entryGoes);
  keep(snapshot.audit, eventGoes);
  return retired;
}

}  // namespace roridud
