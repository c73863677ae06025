/*
 * Holds a dictation's audio segments in a fixed set of slots, mirrored in a store, and moves each
 * from pending to complete, or to exhausted after too many failures. The constructor loads slots
 * and intent and rejects inconsistent state. After that, append fills a free slot, a claim puts
 * the first incomplete segment in flight, and markComplete or markFailure records the outcome and
 * ends the claim. Once a final tail is held and nothing is incomplete, assembledTranscript joins
 * the pieces. Slots, reservations and the in-flight set share one mutex, and changes to a held
 * segment pass through rewriteSegmentUnlocked, which writes the store before memory.
 */
#include "durability/DictationCheckpointRecoveryQueue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "base/Text.hpp"

namespace roridud {
namespace {

using QueueError = DictationCheckpointRecoveryError;
using SegmentState = DictationCheckpointSegmentState;
using SegmentKind = DictationCheckpointSegmentKind;

[[noreturn]] void failQueue(QueueError error) { throw DictationCheckpointRecoveryFailure(error); }

// 2, 4, 8 ... seconds after the n-th failure, never more than 30.
double retryDelaySeconds(std::int64_t failures) {
  // Zero or negative counts mean no failure has happened yet, so there is no wait.
  if (failures < 1) return 0.0;
  // The exponent is capped at 10 before the cast, so a huge count can neither overflow the int nor
  // the power. Four failures give 16 seconds; five give 32, which the next line cuts to 30.
  const double delay = std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(failures, 10)));
  return std::min(delay, 30.0);
}

// The bound is in bytes, not characters, and empty text counts as invalid.
bool exactTextWithinBound(std::string_view text) {
  return !text.empty() && text.size() <= checkpoint_limits::maximumExactTextBytes;
}

// Checks one segment by itself; rules that span several segments are left to validateLoadedState.
bool segmentShapeIsValid(const DictationCheckpointSegment& segment) {
  if (segment.schemaVersion != 1 || segment.sequence < 0) return false;
  // A 16-bit sample takes two bytes, so an odd length means a torn sample. Empty audio passes.
  if (segment.pcm16.size() % 2 != 0 || segment.pcm16.size() > checkpoint_limits::maximumPCMBytes) return false;
  // The two facts must agree both ways: a complete segment carries a transcript, and a pending or
  // exhausted one carries none.
  if ((segment.state == SegmentState::complete) != segment.transcript.has_value()) return false;
  // Staged delivery text belongs to the whole dictation, so it is accepted on the final tail
  // alone.
  if (segment.stagedExactDeliveryText) {
    if (segment.kind != SegmentKind::finalTail || !exactTextWithinBound(*segment.stagedExactDeliveryText)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A limit below 1 is raised to 1, so the first failure then exhausts a segment. The number of
// slots is fixed here, and nothing later in this code resizes the vector.
DictationCheckpointRecoveryQueue::DictationCheckpointRecoveryQueue(DictationCheckpointSlotPersisting& persistence,
                                                                   std::int64_t maximumAttempts,
                                                                   crypto::RandomSource& random)
    : persistence_(persistence), random_(random), maximumAttempts_(std::max<std::int64_t>(maximumAttempts, 1)) {
  std::lock_guard guard(lock_);
  const std::int64_t count = persistence_.slotCount();
  slots_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t index = 0; index < count; ++index) {
    // A slot with nothing stored still takes a place as an empty slot. Position in the vector must
    // equal the store's index, because writes pass that position back to the store.
    slots_.push_back(persistence_.loadSlot(index).value_or(DictationCheckpointSlot{}));
  }
  if (auto intentSlot = persistence_.loadDeliveryIntentSlot()) deliveryIntent_ = std::move(intentSlot->intent);
  // An intent found at start may already have had its effect: only an explicit decision moves it on.
  deliveryIntentRequiresExplicitResolution_ = deliveryIntent_.has_value();
  // Runs last because the check compares the segments with the delivery intent, so both must be
  // loaded.
  if (!validateLoadedState()) failQueue(QueueError::corruptStorage);
}

// Checks in widening steps: each segment alone, then the segments against each other, then the
// intent against the segments. An empty queue with no intent passes.
bool DictationCheckpointRecoveryQueue::validateLoadedState() const {
  // Pointers avoid copying the audio; they stay valid because the slots do not change during the
  // check.
  std::vector<const DictationCheckpointSegment*> held;
  for (const auto& slot : slots_) {
    if (slot.segment) held.push_back(&*slot.segment);
  }
  for (const auto* segment : held) {
    if (!segmentShapeIsValid(*segment)) return false;
  }
  std::set<Uuid> ids;
  std::set<std::int64_t> sequences;
  std::set<Uuid> sessions;
  const DictationCheckpointSegment* finalTail = nullptr;
  for (const auto* segment : held) {
    // Sequences must be distinct but need not be contiguous, so 0, 1, 3 is accepted and 0, 1, 1 is
    // not.
    if (!ids.insert(segment->id).second || !sequences.insert(segment->sequence).second) return false;
    sessions.insert(segment->sessionID);
    if (segment->kind == SegmentKind::finalTail) {
      if (finalTail != nullptr) return false;
      finalTail = segment;
    }
  }
  if (sessions.size() > 1) return false;
  // The final tail closes the dictation, so no segment may follow it: a tail at 3 beside a
  // checkpoint at 4 is refused.
  if (finalTail != nullptr && !sequences.empty() && *sequences.rbegin() > finalTail->sequence) return false;

  if (!deliveryIntent_) return true;
  const auto& intent = *deliveryIntent_;
  // Version 2 goes straight on to the checks below. Version 1 is accepted only without either
  // payload and with a legacy kind or legacy state; other versions are refused.
  if (intent.schemaVersion != 2) {
    const bool legacy = intent.schemaVersion == 1 && !intent.dictationTextPayload && !intent.questionAnswerPayload &&
                        (intent.kind == DictationExternalDeliveryKind::legacyRecoveredClipboardCopy ||
                         intent.state == DictationExternalDeliveryIntentState::legacyReadyForExplicitCopy);
    if (!legacy) return false;
  }
  for (const auto* segment : held) {
    // Slots may be empty while an intent remains, but segments that are held must belong to the
    // intent's session.
    if (segment->sessionID != intent.sessionID) return false;
  }
  // The staged text and the intent's payload are one text: the one about to be written elsewhere.
  const auto stagedMatches = [&](std::string_view exact) {
    // With no tail, or no text staged on it, there is nothing to disagree with, so the payload
    // passes.
    if (finalTail == nullptr || !finalTail->stagedExactDeliveryText) return true;
    return text::canonicallyEqual(*finalTail->stagedExactDeliveryText, exact);
  };
  if (const auto& answer = intent.questionAnswerPayload) {
    if (intent.kind != DictationExternalDeliveryKind::questionAnswerText || answer->schemaVersion != 1) return false;
    // Trimming serves only the blank test; the size limit applies to the answer as stored, outer
    // whitespace included.
    if (text::trimmed(answer->exactAnswer).empty() ||
        answer->exactAnswer.size() > checkpoint_limits::maximumExactTextBytes) {
      return false;
    }
    if (!stagedMatches(answer->exactAnswer)) return false;
  }
  if (const auto& payload = intent.dictationTextPayload) {
    // The two payloads exclude each other, and each one is tied to a single delivery kind.
    if (intent.questionAnswerPayload || intent.kind != DictationExternalDeliveryKind::pasteOrClipboardRescue ||
        payload->schemaVersion != 2 || !exactTextWithinBound(payload->exactText) ||
        payload->mutationSource == ResponseTextMutationSource::none) {
      return false;
    }
    if (!stagedMatches(payload->exactText)) return false;
  }
  return true;
}

// --- Order ---------------------------------------------------------------------------------------------------

std::vector<std::size_t> DictationCheckpointRecoveryQueue::orderedIndicesUnlocked() const {
  std::vector<std::size_t> indices;
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    if (slots_[index].segment) indices.push_back(index);
  }
  // Slot position says nothing about dictation order, since append takes the lowest free slot.
  // Code that depends on order must go through these indices rather than walk the slots directly.
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    const auto& left = *slots_[a].segment;
    const auto& right = *slots_[b].segment;
    if (left.sequence != right.sequence) return left.sequence < right.sequence;
    return left.createdAt < right.createdAt;
  });
  return indices;
}

std::vector<DictationCheckpointSegment> DictationCheckpointRecoveryQueue::orderedSegmentsUnlocked() const {
  std::vector<DictationCheckpointSegment> segments;
  // Copies each segment whole; forEachOrderedSegmentUnlocked lends them instead.
  for (std::size_t index : orderedIndicesUnlocked()) segments.push_back(*slots_[index].segment);
  return segments;
}

void DictationCheckpointRecoveryQueue::forEachOrderedSegmentUnlocked(
    const std::function<void(const DictationCheckpointSegment&)>& visit) const {
  // The reference passed to the visitor points into the slot, so it must not be kept once the
  // caller releases the lock.
  for (std::size_t index : orderedIndicesUnlocked()) visit(*slots_[index].segment);
}

// The head is the first segment that is not complete, whether pending or exhausted. An exhausted
// head therefore holds back the segments after it: with 0 complete, 1 exhausted and 2 pending, the
// head is 1 and 2 is not claimed.
std::optional<std::size_t> DictationCheckpointRecoveryQueue::headIndexUnlocked() const {
  for (std::size_t index : orderedIndicesUnlocked()) {
    if (slots_[index].segment->state != SegmentState::complete) return index;
  }
  return std::nullopt;
}

// Returns a slot index, not a place in the dictation order.
std::optional<std::size_t> DictationCheckpointRecoveryQueue::segmentIndexUnlocked(const Uuid& id) const {
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    if (slots_[index].segment && slots_[index].segment->id == id) return index;
  }
  return std::nullopt;
}

// An empty queue gives false, as does one with only complete checkpoints, because more speech may
// follow until a final tail is held.
bool DictationCheckpointRecoveryQueue::allCompleteUnlocked() const {
  bool hasFinalTail = false;
  for (const auto& slot : slots_) {
    if (!slot.segment) continue;
    if (slot.segment->state != SegmentState::complete) return false;
    hasFinalTail = hasFinalTail || slot.segment->kind == SegmentKind::finalTail;
  }
  return hasFinalTail;
}

// --- Reading -------------------------------------------------------------------------------------------------

bool DictationCheckpointRecoveryQueue::hasSegments() const {
  std::lock_guard guard(lock_);
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot.segment.has_value(); });
}

std::size_t DictationCheckpointRecoveryQueue::checkpointCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) {
    return slot.segment && slot.segment->kind == DictationCheckpointSegmentKind::checkpoint;
  }));
}

std::optional<Uuid> DictationCheckpointRecoveryQueue::activeSessionID() const {
  std::lock_guard guard(lock_);
  const auto ordered = orderedIndicesUnlocked();
  if (ordered.empty()) return std::nullopt;
  // Any held segment would give the same answer, since load and append both refuse a second
  // session.
  return slots_[ordered.front()].segment->sessionID;
}

bool DictationCheckpointRecoveryQueue::hasExhaustedSegment() const {
  std::lock_guard guard(lock_);
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) {
    return slot.segment && slot.segment->state == SegmentState::exhausted;
  });
}

bool DictationCheckpointRecoveryQueue::finalRequested() const {
  std::lock_guard guard(lock_);
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) {
    return slot.segment && slot.segment->kind == SegmentKind::finalTail;
  });
}

bool DictationCheckpointRecoveryQueue::allComplete() const {
  std::lock_guard guard(lock_);
  return allCompleteUnlocked();
}

std::optional<std::string> DictationCheckpointRecoveryQueue::stagedExactDeliveryText() const {
  std::lock_guard guard(lock_);
  for (std::size_t index : orderedIndicesUnlocked()) {
    const auto& segment = *slots_[index].segment;
    // The first final tail settles the answer, even when nothing is staged on it; load and append
    // allow no more than one.
    if (segment.kind == SegmentKind::finalTail) return segment.stagedExactDeliveryText;
  }
  return std::nullopt;
}

std::optional<Date> DictationCheckpointRecoveryQueue::nextRetryDate() const {
  std::lock_guard guard(lock_);
  const auto head = headIndexUnlocked();
  if (!head) return std::nullopt;
  const auto& segment = *slots_[*head].segment;
  if (segment.state != SegmentState::pending || inFlight_.contains(segment.id)) return std::nullopt;
  // The date may already have passed, which means the head is due now.
  return segment.nextAttemptAt;
}

// Later matches overwrite earlier ones, so the nearest earlier segment with words wins. With final
// texts "one", "" and "two" at sequences 0, 1 and 2, a `before` of 2 yields "one". The result is
// empty when nothing qualifies or the maximum is zero or negative.
std::string DictationCheckpointRecoveryQueue::contextTail(std::int64_t before, std::int64_t maximumCharacters) const {
  std::lock_guard guard(lock_);
  // A view into slot memory, valid only under the lock; it is copied into a string before the
  // method returns.
  std::string_view latest;
  for (std::size_t index : orderedIndicesUnlocked()) {
    const auto& segment = *slots_[index].segment;
    if (segment.state != SegmentState::complete || !segment.transcript || segment.sequence >= before) continue;
    if (!segment.transcript->finalText.empty()) latest = segment.transcript->finalText;
  }
  std::string tail(text::graphemeSuffix(latest, static_cast<std::size_t>(std::max<std::int64_t>(maximumCharacters, 0))));
  // Replacement comes after the cut and is byte for byte, so a carriage return followed by a line
  // feed becomes two spaces.
  std::replace(tail.begin(), tail.end(), '\n', ' ');
  std::replace(tail.begin(), tail.end(), '\r', ' ');
  return tail;
}

// Gives nothing until allCompleteUnlocked holds, so a partial dictation is not assembled. The
// result is built anew on each call and is not stored.
std::optional<DictationCheckpointTranscript> DictationCheckpointRecoveryQueue::assembledTranscript() const {
  std::lock_guard guard(lock_);
  if (!allCompleteUnlocked()) return std::nullopt;
  std::vector<const DictationCheckpointTranscript*> parts;
  for (std::size_t index : orderedIndicesUnlocked()) {
    const auto& segment = *slots_[index].segment;
    if (!segment.transcript) return std::nullopt;
    // Last words too short to transcribe end the dictation with an empty tail, never transcribed: it adds no words
    // and no provenance, which would otherwise hold the whole dictation for review.
    if (segment.kind == SegmentKind::finalTail && segment.pcm16.empty() && segment.transcript->rawText.empty() &&
        segment.transcript->finalText.empty()) {
      continue;
    }
    parts.push_back(&*segment.transcript);
  }
  DictationCheckpointTranscript whole;
  // Provenance is all or nothing: one part lacking a source or confidence, or carrying a review,
  // leaves the whole without either value and makes it require confirmation.
  bool provenanceComplete = true;
  bool anyStreaming = false;
  double lowestConfidence = 1.0;
  // A set merges flags repeated across parts and yields them in sorted order.
  std::set<std::string> flags;
  for (const auto* part : parts) {
    // Separators go only between non-empty texts. Final texts "A", "" and "B" become "A", a blank
    // line, then "B", with no extra gap for the empty part.
    if (!part->rawText.empty()) whole.rawText += (whole.rawText.empty() ? "" : "\n") + part->rawText;
    if (!part->finalText.empty()) whole.finalText += (whole.finalText.empty() ? "" : "\n\n") + part->finalText;
    if (!part->transcriptSource || !part->transcriptConfidence || part->transcriptReview) provenanceComplete = false;
    whole.degraded = whole.degraded || part->degraded || part->transcriptReview.has_value();
    whole.requiresConfirmation = whole.requiresConfirmation || part->requiresConfirmation;
    // The last non-empty reason replaces earlier ones; reasons are not joined.
    if (!part->reason.empty()) whole.reason = part->reason;
    flags.insert(part->riskFlags.begin(), part->riskFlags.end());
    anyStreaming = anyStreaming || part->transcriptSource == AgentLoopTranscriptSource::streaming;
    if (part->transcriptConfidence) lowestConfidence = std::min(lowestConfidence, *part->transcriptConfidence);
  }
  whole.riskFlags.assign(flags.begin(), flags.end());
  whole.requiresConfirmation = whole.requiresConfirmation || !provenanceComplete;
  if (provenanceComplete) {
    // A single streaming part marks the whole as streaming. Confidence is that of the weakest
    // part: 0.9 and 0.7 give 0.7.
    whole.transcriptSource = anyStreaming ? AgentLoopTranscriptSource::streaming : AgentLoopTranscriptSource::challenger;
    whole.transcriptConfidence = lowestConfidence;
  }
  return whole;
}

// --- Changing ------------------------------------------------------------------------------------------------

void DictationCheckpointRecoveryQueue::writeSlotUnlocked(std::size_t index, const DictationCheckpointSlot& slot) {
  persistence_.saveSlot(slot, static_cast<std::int64_t>(index));
}

void DictationCheckpointRecoveryQueue::rewriteSegmentUnlocked(
    std::size_t index, const std::function<void(DictationCheckpointSegment&)>& change) {
  // The slot must hold a segment; callers check this before they call.
  DictationCheckpointSegment& current = *slots_[index].segment;
  PendingAudio audio = std::move(current.pcm16);
  // Copied after the audio has been moved out, so this copy carries the other fields without the
  // audio.
  DictationCheckpointSlot updated{slots_[index].schemaVersion, current};
  updated.segment->pcm16 = std::move(audio);
  try {
    change(*updated.segment);
    writeSlotUnlocked(index, updated);
  } catch (...) {
    current.pcm16 = std::move(updated.segment->pcm16);
    throw;
  }
  // Reached only after the store accepted the slot, so memory does not run ahead of the store.
  slots_[index] = std::move(updated);
}

// Works in three phases: under the lock it checks the request and reserves a slot and sequence,
// without the lock it writes and copies the audio, and under the lock again it publishes the slot.
// The caller's bytes must stay valid and unchanged until it returns.
DictationCheckpointSegment DictationCheckpointRecoveryQueue::append(ByteView pcm16, DictationCheckpointSegmentKind kind,
                                                                    std::string_view appName,
                                                                    std::optional<Uuid> sessionID, Date now) {
  std::unique_lock guard(lock_);
  if (pcm16.size() % 2 != 0 || pcm16.size() > checkpoint_limits::maximumPCMBytes) failQueue(QueueError::invalidAudio);
  const auto ordered = orderedIndicesUnlocked();
  // Segments still being written count as held: they come before anything appended after them.
  std::optional<Uuid> heldSession;
  if (!ordered.empty()) heldSession = slots_[ordered.front()].segment->sessionID;
  if (!heldSession && !reserved_.empty()) heldSession = reserved_.begin()->second.sessionID;
  // An explicit session wins, then the one already held or reserved, and a new random one only
  // when the queue has neither. An explicit session that differs from the held one is refused by
  // the check below.
  Uuid session = sessionID ? *sessionID : heldSession ? *heldSession : Uuid::random(random_);
  std::optional<std::int64_t> largestSequence;
  const auto hold = [&](const Uuid& heldSessionID, std::int64_t sequence, SegmentKind heldKind) {
    // A final tail, stored or still being written, closes the session to further segments of
    // either kind.
    if (heldSessionID != session || heldKind == SegmentKind::finalTail) failQueue(QueueError::conflictingSession);
    largestSequence = std::max(largestSequence.value_or(sequence), sequence);
  };
  for (std::size_t index : ordered) {
    const auto& held = *slots_[index].segment;
    hold(held.sessionID, held.sequence, held.kind);
  }
  // Reservations take part in numbering: with 0 and 1 stored and 2 reserved, the new segment gets
  // 3.
  for (const auto& [index, reservation] : reserved_) hold(reservation.sessionID, reservation.sequence, reservation.kind);
  std::optional<std::size_t> freeIndex;
  for (std::size_t index = 0; index < slots_.size() && !freeIndex; ++index) {
    // A reserved slot still looks empty in memory, so both conditions are needed to keep two
    // appends off the same slot.
    if (!slots_[index].segment && !reserved_.contains(index)) freeIndex = index;
  }
  if (!freeIndex) failQueue(QueueError::queueFull);
  // A stored sequence at the top of the range cannot be followed without wrapping.
  if (largestSequence == std::numeric_limits<std::int64_t>::max()) failQueue(QueueError::corruptStorage);

  DictationCheckpointSegment segment;
  segment.id = Uuid::random(random_);
  segment.sessionID = session;
  // Numbering starts at 0 and goes one past the largest known sequence. A failed write can leave a
  // gap, which the load check accepts.
  segment.sequence = largestSequence ? *largestSequence + 1 : 0;
  segment.kind = kind;
  segment.appName = std::string(text::graphemePrefix(appName, checkpoint_limits::maximumAppNameCharacters));
  segment.createdAt = now;
  segment.nextAttemptAt = now;
  // An empty tail has nothing to transcribe, so it starts out complete with a default transcript
  // and does not become the head.
  if (kind == SegmentKind::finalTail && pcm16.empty()) {
    segment.state = SegmentState::complete;
    segment.transcript = DictationCheckpointTranscript{};
  }
  // Taken before the audio is attached, so the returned segment has none, and before the move on
  // the next line empties the original.
  DictationCheckpointSegment appended = segment;
  DictationCheckpointSlot slot{1, std::move(segment)};
  // The slot is written with the lock released, so that minutes of audio going to disk never hold up a reader
  // of the queue; the reservation keeps its index and sequence from everyone else meanwhile.
  reserved_.emplace(*freeIndex, Reservation{session, slot.segment->sequence, kind});
  guard.unlock();
  try {
    // The queue's own copy goes into fresh memory, whose page faults cost about as much as writing the audio to
    // disk; so it is made beside the write, from the caller's bytes. The room is taken first: once the slot
    // is durable, nothing may fail before the queue holds it.
    const DictationCheckpointSlot withoutAudio = slot;
    auto copy = std::make_shared<Bytes>();
    // Reserving here keeps the assignment from allocating inside the thread, where an escaping
    // exception would end the process. A failure to reserve instead reaches the outer handler
    // before anything is written.
    copy->reserve(pcm16.size());
    std::thread copier;
    try {
      copier = std::thread([&] { copy->assign(pcm16.begin(), pcm16.end()); });
    } catch (...) {
      // If no thread can be started, the copy is made here, before the write.
      copy->assign(pcm16.begin(), pcm16.end());
    }
    try {
      persistence_.saveSlotWithAudio(withoutAudio, pcm16, static_cast<std::int64_t>(*freeIndex));
    } catch (...) {
      // The thread must be joined on this path too: destroying a joinable std::thread terminates
      // the process, and the thread still uses the caller's bytes and the local copy.
      if (copier.joinable()) copier.join();
      throw;
    }
    // The copy must be finished before it is attached to the segment as constant shared bytes.
    if (copier.joinable()) copier.join();
    slot.segment->pcm16 = PendingAudio(std::shared_ptr<const Bytes>(std::move(copy)));
  } catch (...) {
    // The lock is taken again because the reservation map is shared. With the reservation gone and
    // the slot in memory untouched, the index is free for another append.
    guard.lock();
    reserved_.erase(*freeIndex);
    throw;
  }
  guard.lock();
  // Dropping the reservation and filling the slot happen under one hold of the lock, so no other
  // thread sees the index as free in between.
  reserved_.erase(*freeIndex);
  slots_[*freeIndex] = std::move(slot);
  return appended;
}

// Looks at the head alone, so a head that is waiting, exhausted or in flight yields nothing even
// if later segments are due. The claim lives in memory only; after a restart a pending segment can
// be claimed again.
std::optional<DictationCheckpointSegment> DictationCheckpointRecoveryQueue::claimNextDue(Date at) {
  std::lock_guard guard(lock_);
  const auto head = headIndexUnlocked();
  if (!head) return std::nullopt;
  const auto& segment = *slots_[*head].segment;
  if (segment.state != SegmentState::pending || segment.nextAttemptAt > at || inFlight_.contains(segment.id)) {
    return std::nullopt;
  }
  inFlight_.insert(segment.id);
  return segment;
}

bool DictationCheckpointRecoveryQueue::claimExternalAttempt(const Uuid& id) {
  std::lock_guard guard(lock_);
  const auto index = segmentIndexUnlocked(id);
  if (!index || slots_[*index].segment->state != SegmentState::pending) return false;
  // Ignores the due date, so a head waiting out its back-off can be tried at once. The in-flight
  // check keeps this attempt and a scheduled one from overlapping.
  if (headIndexUnlocked() != index || inFlight_.contains(id)) return false;
  inFlight_.insert(id);
  return true;
}

void DictationCheckpointRecoveryQueue::markComplete(const Uuid& id, const DictationCheckpointTranscript& transcript) {
  std::lock_guard guard(lock_);
  const auto index = segmentIndexUnlocked(id);
  if (!index) {
    // The segment may have been removed during the attempt; its claim is dropped before the error
    // is raised, so no stale id remains.
    inFlight_.erase(id);
    failQueue(QueueError::segmentNotFound);
  }
  rewriteSegmentUnlocked(*index, [&](DictationCheckpointSegment& segment) {
    // State and transcript change in one write, which keeps the pairing that segmentShapeIsValid
    // demands at the next load.
    segment.state = SegmentState::complete;
    segment.transcript = transcript;
    segment.nextAttemptAt = checkpoint_limits::farFuture;
  });
  // The claim ends only after the write succeeds. If the write throws, the segment stays in flight
  // and claimNextDue passes it over.
  inFlight_.erase(id);
}

// Returns the state it stored, so the caller learns whether another attempt will follow. With a
// limit of 3, the first failure waits 2 seconds, the second 4, and the third exhausts the segment.
DictationCheckpointSegmentState DictationCheckpointRecoveryQueue::markFailure(const Uuid& id, Date at) {
  std::lock_guard guard(lock_);
  const auto index = segmentIndexUnlocked(id);
  if (!index) {
    inFlight_.erase(id);
    failQueue(QueueError::segmentNotFound);
  }
  SegmentState state = SegmentState::pending;
  rewriteSegmentUnlocked(*index, [&](DictationCheckpointSegment& segment) {
    // Saturates instead of wrapping; a count at the top is far past any limit and so exhausts the segment.
    const std::int64_t failures = segment.attemptCount == std::numeric_limits<std::int64_t>::max()
                                      ? segment.attemptCount
                                      : segment.attemptCount + 1;
    segment.attemptCount = failures;
    if (failures < maximumAttempts_) {
      segment.state = SegmentState::pending;
      segment.nextAttemptAt = at.adding(retryDelaySeconds(failures));
    } else {
      segment.state = SegmentState::exhausted;
      segment.nextAttemptAt = checkpoint_limits::farFuture;
    }
    state = segment.state;
  });
  inFlight_.erase(id);
  return state;
}

// Gives exhausted segments a fresh set of attempts, due from `at`; pending and complete ones are
// left alone. Each slot is written separately, so if one write throws, the segments already
// handled stay pending and the rest stay exhausted.
void DictationCheckpointRecoveryQueue::rearmExhausted(Date at) {
  std::lock_guard guard(lock_);
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    if (!slots_[index].segment || slots_[index].segment->state != SegmentState::exhausted) continue;
    rewriteSegmentUnlocked(index, [&](DictationCheckpointSegment& segment) {
      segment.state = SegmentState::pending;
      segment.attemptCount = 0;
      segment.nextAttemptAt = at;
    });
  }
}

}  // namespace roridud
