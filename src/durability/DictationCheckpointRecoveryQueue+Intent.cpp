// The delivery intent and the staged exact text: the bracket around a text's one write into another
// application. Same object, same lock and same rule as the rest of the queue: the slot first, then memory.
#include <utility>

#include "base/Text.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"

namespace roridud {
namespace {

using IntentError = DictationCheckpointRecoveryError;
using IntentState = DictationExternalDeliveryIntentState;
using IntentKind = DictationExternalDeliveryKind;

// Being noreturn, it ends the path at each check, so code after a failed test may dereference the
// optional just tested.
[[noreturn]] void failIntent(IntentError error) { throw DictationCheckpointRecoveryFailure(error); }

}  // namespace

// An absent intent is saved as an empty slot. Callers change deliveryIntent_ only after this
// returns, so a save that throws leaves memory as it was.
void DictationCheckpointRecoveryQueue::writeIntentSlotUnlocked(
    const std::optional<DictationExternalDeliveryIntent>& intent) {
  persistence_.saveDeliveryIntentSlot(DictationExternalDeliveryIntentSlot{1, intent});
}

// Attaches the exact text to the session's final tail before an intent exists. The tail must be
// complete and have a transcript. The limit counts bytes, not characters.
void DictationCheckpointRecoveryQueue::stageExactDeliveryTextUnlocked(std::string_view text, const Uuid& sessionID,
                                                                      std::size_t maximumUTF8Bytes) {
  if (text.empty() || text.size() > maximumUTF8Bytes) failIntent(IntentError::invalidDeliveryIntentState);
  // Once any intent exists, for this session or another, no text can be staged.
  if (deliveryIntent_) failIntent(IntentError::invalidDeliveryIntentState);
  std::optional<std::size_t> tailIndex;
  for (std::size_t index = 0; index < slots_.size() && !tailIndex; ++index) {
    const auto& segment = slots_[index].segment;
    if (segment && segment->sessionID == sessionID && segment->kind == DictationCheckpointSegmentKind::finalTail) {
      tailIndex = index;
    }
  }
  if (!tailIndex) failIntent(IntentError::invalidDeliveryIntentState);
  const auto& tail = *slots_[*tailIndex].segment;
  if (tail.state != DictationCheckpointSegmentState::complete || !tail.transcript) {
    failIntent(IntentError::invalidDeliveryIntentState);
  }
  // Staging the same text again succeeds without a write. Canonically equal spellings count as the
  // same, such as a composed "é" and an "e" with a combining accent, and the bytes stored first
  // remain. A different text is refused, not substituted.
  if (tail.stagedExactDeliveryText) {
    if (text::canonicallyEqual(*tail.stagedExactDeliveryText, text)) return;
    failIntent(IntentError::conflictingSession);
  }
  rewriteSegmentUnlocked(*tailIndex,
                         [&](DictationCheckpointSegment& segment) { segment.stagedExactDeliveryText = std::string(text); });
}

// Opens the bracket: all checks come before the first write, so a refused request changes neither
// the slot nor memory. The caller must already hold the lock.
DictationExternalDeliveryIntent DictationCheckpointRecoveryQueue::prepareExternalDeliveryUnlocked(
    const Uuid& sessionID, DictationExternalDeliveryKind kind,
    const std::optional<DictationTextDeliveryPayload>& dictationTextPayload,
    const std::optional<QuestionAnswerDeliveryPayload>& questionAnswerPayload, Date at) {
  if (kind == IntentKind::legacyRecoveredClipboardCopy) failIntent(IntentError::invalidDeliveryIntentState);
  // Kind and payload must agree, and exactly one payload is present: a question/answer payload
  // with questionAnswerText, a dictation payload with the other accepted kinds.
  if (questionAnswerPayload) {
    if (kind != IntentKind::questionAnswerText) failIntent(IntentError::questionAnswerPayloadRequired);
    // A blank answer is refused after trimming, whereas dictation text need only be non-empty: a
    // single space fails here but passes the length test for dictation.
    if (questionAnswerPayload->schemaVersion != 1 || text::trimmed(questionAnswerPayload->exactAnswer).empty() ||
        questionAnswerPayload->exactAnswer.size() > checkpoint_limits::maximumExactTextBytes) {
      failIntent(IntentError::invalidQuestionAnswerPayload);
    }
    if (dictationTextPayload) failIntent(IntentError::dictationTextPayloadRequired);
  } else {
    if (kind == IntentKind::questionAnswerText) failIntent(IntentError::questionAnswerPayloadRequired);
    if (!dictationTextPayload) failIntent(IntentError::dictationTextPayloadRequired);
    if (dictationTextPayload->schemaVersion != 2 || dictationTextPayload->exactText.empty() ||
        dictationTextPayload->exactText.size() > checkpoint_limits::maximumExactTextBytes ||
        dictationTextPayload->mutationSource == ResponseTextMutationSource::none) {
      failIntent(IntentError::invalidDictationTextPayload);
    }
  }
  // The queue holds one intent at a time, whatever its session.
  if (deliveryIntent_) failIntent(IntentError::deliveryIntentExists);
  const auto ordered = orderedIndicesUnlocked();
  bool hasFinalTail = false;
  // A single listed segment that belongs to another session or is not complete blocks the
  // delivery, even when this session's own segments are ready.
  for (std::size_t index : ordered) {
    const auto& segment = *slots_[index].segment;
    if (segment.sessionID != sessionID || segment.state != DictationCheckpointSegmentState::complete) {
      failIntent(IntentError::invalidDeliveryIntentState);
    }
    hasFinalTail = hasFinalTail || segment.kind == DictationCheckpointSegmentKind::finalTail;
  }
  if (ordered.empty() || !hasFinalTail) failIntent(IntentError::invalidDeliveryIntentState);

  DictationExternalDeliveryIntent intent{
      .schemaVersion = 2,
      .id = Uuid::random(random_),
      .sessionID = sessionID,
      .kind = kind,
      .dictationTextPayload = dictationTextPayload,
      .questionAnswerPayload = questionAnswerPayload,
      .state = IntentState::prepared,
      .createdAt = at,
      .updatedAt = at,
  };
  // If this save throws, no intent exists in memory and the caller gets none to act on.
  writeIntentSlotUnlocked(intent);
  deliveryIntent_ = intent;
  deliveryIntentRequiresExplicitResolution_ = false;
  return intent;
}

// Returns a reference into deliveryIntent_, valid only while the lock is held and the intent is
// not reset. Methods that change the state take a copy first.
const DictationExternalDeliveryIntent& DictationCheckpointRecoveryQueue::movableIntentUnlocked(
    const Uuid& intentID) const {
  if (!deliveryIntent_) failIntent(IntentError::deliveryIntentMissing);
  const auto& intent = *deliveryIntent_;
  if (intent.id != intentID || intent.schemaVersion != 2 || intent.kind == IntentKind::legacyRecoveredClipboardCopy) {
    failIntent(IntentError::invalidDeliveryIntentState);
  }
  return intent;
}

void DictationCheckpointRecoveryQueue::markExternalDeliveryAmbiguous(const Uuid& intentID, Date at) {
  std::lock_guard guard(lock_);
  DictationExternalDeliveryIntent intent = movableIntentUnlocked(intentID);
  // Marking an ambiguous intent again is allowed and refreshes its update time; a confirmed one
  // cannot fall back to ambiguous.
  if (intent.state != IntentState::prepared && intent.state != IntentState::ambiguous) {
    failIntent(IntentError::invalidDeliveryIntentState);
  }
  intent.state = IntentState::ambiguous;
  intent.updatedAt = at;
  writeIntentSlotUnlocked(intent);
  deliveryIntent_ = std::move(intent);
  deliveryIntentRequiresExplicitResolution_ = true;
}

void DictationCheckpointRecoveryQueue::confirmExternalDelivery(const Uuid& intentID, Date at) {
  std::lock_guard guard(lock_);
  DictationExternalDeliveryIntent intent = movableIntentUnlocked(intentID);
  // A repeated confirmation writes nothing and keeps the time of the first.
  if (intent.state == IntentState::effectConfirmed) {
    deliveryIntentRequiresExplicitResolution_ = true;
    return;
  }
  // An ambiguous delivery never becomes a confirmed one: it can only be purged.
  if (intent.state != IntentState::prepared) failIntent(IntentError::invalidDeliveryIntentState);
  intent.state = IntentState::effectConfirmed;
  intent.updatedAt = at;
  writeIntentSlotUnlocked(intent);
  deliveryIntent_ = std::move(intent);
  deliveryIntentRequiresExplicitResolution_ = true;
}

void DictationCheckpointRecoveryQueue::completeConfirmedExternalDelivery(const Uuid& intentID) {
  std::lock_guard guard(lock_);
  const auto& intent = movableIntentUnlocked(intentID);
  if (intent.state != IntentState::effectConfirmed) failIntent(IntentError::invalidDeliveryIntentState);
  // The segments go before the intent. If a write fails between them, the intent is still
  // effectConfirmed, so the call can be repeated and skips slots already emptied.
  clearSessionUnlocked(intent.sessionID);
  writeIntentSlotUnlocked(std::nullopt);
  deliveryIntent_.reset();
  deliveryIntentRequiresExplicitResolution_ = false;
}

// Empties the session's slots one by one. A failed write stops the loop with earlier slots already
// cleared and the current one still in memory, matching the order of save first, then memory.
void DictationCheckpointRecoveryQueue::clearSessionUnlocked(const Uuid& sessionID) {
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    const auto& segment = slots_[index].segment;
    if (!segment || segment->sessionID != sessionID) continue;
    // Copied because the segment is a reference into the slot that is about to be emptied.
    const Uuid id = segment->id;
    writeSlotUnlocked(index, DictationCheckpointSlot{});
    inFlight_.erase(id);
    slots_[index] = DictationCheckpointSlot{};
  }
}

// Drops a session whatever the state of its intent, which makes it the way out for an ambiguous
// delivery. An intent of another session is refused before anything is cleared.
void DictationCheckpointRecoveryQueue::purgeSessionAndExternalDeliveryIntent(const Uuid& sessionID) {
  std::lock_guard guard(lock_);
  if (deliveryIntent_ && deliveryIntent_->sessionID != sessionID) failIntent(IntentError::invalidDeliveryIntentState);
  clearSessionUnlocked(sessionID);
  // Without an intent the segments are still cleared, and the intent slot is not rewritten.
  if (!deliveryIntent_) return;
  writeIntentSlotUnlocked(std::nullopt);
  deliveryIntent_.reset();
  deliveryIntentRequiresExplicitResolution_ = false;
}

}  // namespace roridud
