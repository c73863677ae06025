/*
 * Maps each recovery failure to a fixed sentence that carries no session data, such as an
 * identifier or dictated text.
 */
#include "durability/DictationCheckpointRecoveryError.hpp"

namespace roridud {

// The returned view refers to a string literal, so it stays valid for the whole run and needs no
// copy.
std::string_view describe(DictationCheckpointRecoveryError error) {
  using E = DictationCheckpointRecoveryError;
  // The switch has no default, which lets a compiler warn when a new enumerator lacks its
  // sentence.
  switch (error) {
    case E::storageUnavailable: return "Encrypted checkpoint storage is unavailable.";
    case E::corruptStorage: return "Encrypted checkpoint storage failed validation.";
    case E::queueFull: return "The bounded checkpoint recovery queue is full.";
    case E::conflictingSession: return "Another dictation is still awaiting recovery.";
    case E::invalidAudio: return "The checkpoint audio is invalid.";
    case E::segmentNotFound: return "The checkpoint segment no longer exists.";
    case E::deliveryIntentExists: return "A checkpoint delivery is already in progress.";
    case E::deliveryIntentMissing: return "The checkpoint delivery intent no longer exists.";
    case E::invalidDeliveryIntentState: return "The checkpoint delivery intent is in an invalid state.";
    case E::questionAnswerPayloadRequired:
      return "Question/answer delivery requires an encrypted exact-answer payload.";
    case E::invalidQuestionAnswerPayload:
      return "The exact question/answer payload is empty or exceeds the recovery bound.";
    case E::dictationTextPayloadRequired: return "Normal dictation delivery requires an encrypted exact-text payload.";
    case E::invalidDictationTextPayload: return "The exact dictation payload is empty or exceeds the recovery bound.";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer; it then
  // reads like storageUnavailable.
  return "Encrypted checkpoint storage is unavailable.";
}

}  // namespace roridud
