#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/SpeechDeliveryState.hpp"
#include "foundation/SpeechRenderAttemptIdentity.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// What the speech coordinator reports about each delivery it speaks: the queueing, every attempt's begin,
// playback start and first played sample, and how the delivery ended. Each report returns the delivery as
// written, or throws the ledger's refusal.
// Threading: implementations are safe from any thread.
class SpeechDeliveryTracking {
 public:
  using DeliveryID = StableRuntimeID<SpeechDeliveryIDScope>;

  virtual ~SpeechDeliveryTracking() = default;

  virtual void enqueue(const SpeechDeliveryRecord& record) = 0;
  virtual SpeechDeliveryRecord beginAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                            const std::string& attemptID,
                                            const std::optional<SpeechRenderAttemptIdentity>& renderIdentity,
                                            Date at) = 0;
  virtual SpeechDeliveryRecord markPlaybackStarted(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                                   const std::string& attemptID, const std::string& route,
                                                   Date at) = 0;
  virtual SpeechDeliveryRecord markFirstPlayedSample(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                                     const std::string& attemptID, std::uint64_t hostTimeNanos,
                                                     Date at) = 0;
  virtual SpeechDeliveryRecord completeSpokenAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                                     const std::string& attemptID, Date at) = 0;
  virtual SpeechDeliveryRecord failAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                           const std::string& attemptID, const std::string& code, Date at) = 0;
  virtual SpeechDeliveryRecord complete(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                        SpeechDeliveryState outcome, Date at) = 0;
};

}  // namespace roridud
