#pragma once

#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Failures of the checkpoint slots, the recovery queue and the delivery intent, each with its fixed sentence.
enum class DictationCheckpointRecoveryError {
  storageUnavailable,
  corruptStorage,
  queueFull,
  conflictingSession,
  invalidAudio,
  segmentNotFound,
  deliveryIntentExists,
  deliveryIntentMissing,
  invalidDeliveryIntentState,
  questionAnswerPayloadRequired,
  invalidQuestionAnswerPayload,
  dictationTextPayloadRequired,
  invalidDictationTextPayload,
};

std::string_view describe(DictationCheckpointRecoveryError error);

using DictationCheckpointRecoveryFailure = Error<DictationCheckpointRecoveryError>;

}  // namespace roridud
