#pragma once

#include <functional>
#include <vector>

#include "foundation/SecureLocalStore.hpp"
#include "foundation/SpeechDeliveryTracking.hpp"

namespace roridud {

// The durable account of every spoken delivery, kept in the encrypted store. Each report is one
// read-modify-write of the delivery's row inside one immediate transaction, with the delivery's state machine
// checked inside it; a delivery becomes spoken only through `completeSpokenAttempt`, for the active attempt of
// a playing delivery that actually started playback and played its first sample without failing.
//
// Threading: any thread. The ledger keeps no state of its own (any number of ledgers over one store behave as
// one); each report is one transaction on the store's queue.
class SpeechDeliveryLedger final : public SpeechDeliveryTracking {
 public:
  explicit SpeechDeliveryLedger(SecureLocalStore& store) : store_(store) {}

  // Stores a new queued delivery without attempts. A stored delivery is never replaced: the very same queued
  // record is accepted again unchanged, anything else under its identifier is an identity collision.
  void enqueue(const SpeechDeliveryRecord& record) override;
  SpeechDeliveryRecord beginAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID, const std::string& attemptID,
                                    const std::optional<SpeechRenderAttemptIdentity>& renderIdentity,
                                    Date at) override;
  SpeechDeliveryRecord markPlaybackStarted(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                           const std::string& attemptID, const std::string& route, Date at) override;
  SpeechDeliveryRecord markFirstPlayedSample(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                             const std::string& attemptID, std::uint64_t hostTimeNanos,
                                             Date at) override;
  SpeechDeliveryRecord completeSpokenAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                             const std::string& attemptID, Date at) override;
  SpeechDeliveryRecord failAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID, const std::string& attemptID,
                                   const std::string& code, Date at) override;
  // A non-spoken outcome; `at` is not recorded.
  SpeechDeliveryRecord complete(const DeliveryID& deliveryID, const OwnerID& ownerID, SpeechDeliveryState outcome,
                                Date at) override;

  // Every delivery of the owner that is still queued, rendering or playing, oldest first, read page after
  // page in one transaction.
  [[nodiscard]] std::vector<SpeechDeliveryRecord> unresolved(const OwnerID& ownerID);

 private:
  using AttemptStep = std::function<void(SpeechDeliveryRecord&, SpeechAttemptReceipt&)>;
  SpeechDeliveryRecord mutateAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                     const std::string& attemptID, const AttemptStep& step);

  SecureLocalStore& store_;
};

}  // namespace roridud
