#pragma once

#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// The conversation runtime's reads that runtime output handling makes, each synchronous on the runtime's queue.
// Threading: called from main; the runtime serializes them on its own queue.
class ConversationRuntimeReading {
 public:
  virtual ~ConversationRuntimeReading() = default;
  // Throws when there is no such record or it cannot be read.
  [[nodiscard]] virtual PendingInteractionRecord pendingInteraction(
      const StableRuntimeID<ProviderInteractionIDScope>& id) const = 0;
  // False on any doubt.
  [[nodiscard]] virtual bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>& id) const = 0;
  // Throws when the runtime is unavailable or the record cannot be read.
  [[nodiscard]] virtual SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id) const = 0;
};

}  // namespace roridud
