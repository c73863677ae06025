#pragma once

#include <memory>
#include <stdexcept>

#include "foundation/SpeechDeliveryLedger.hpp"

namespace roridud {

// The speech coordinator's delivery ledger as the application has it: the coordinator is built at once, the
// owner's store only opens later (off the main loop, or never), so the coordinator holds this one object from the
// start and it reaches the store's ledger while the store is open. A delivery exists only once the runtime, built
// over that store, has queued it; a report while the store is closed is refused like any other ledger refusal,
// which the coordinator turns into its own failure.
// Threading: main executor only, as the coordinator; `open` and `close` too. The store outlives the opening.
class AppSpeechDeliveryLedger final : public SpeechDeliveryTracking {
 public:
  void open(SecureLocalStore& store) { ledger_ = std::make_unique<SpeechDeliveryLedger>(store); }
  // Before the store goes.
  void close() { ledger_.reset(); }
  [[nodiscard]] bool isOpen() const { return ledger_ != nullptr; }

  void enqueue(const SpeechDeliveryRecord& record) override { open().enqueue(record); }
  SpeechDeliveryRecord beginAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID, const std::string& attemptID,
                                    const std::optional<SpeechRenderAttemptIdentity>& renderIdentity,
                                    Date at) override {
    return open().beginAttempt(deliveryID, ownerID, attemptID, renderIdentity, at);
  }
  SpeechDeliveryRecord markPlaybackStarted(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                           const std::string& attemptID, const std::string& route, Date at) override {
    return open().markPlaybackStarted(deliveryID, ownerID, attemptID, route, at);
  }
  SpeechDeliveryRecord markFirstPlayedSample(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                             const std::string& attemptID, std::uint64_t hostTimeNanos,
                                             Date at) override {
    return open().markFirstPlayedSample(deliveryID, ownerID, attemptID, hostTimeNanos, at);
  }
  SpeechDeliveryRecord completeSpokenAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID,
                                             const std::string& attemptID, Date at) override {
    return open().completeSpokenAttempt(deliveryID, ownerID, attemptID, at);
  }
  SpeechDeliveryRecord failAttempt(const DeliveryID& deliveryID, const OwnerID& ownerID, const std::string& attemptID,
                                   const std::string& code, Date at) override {
    return open().failAttempt(deliveryID, ownerID, attemptID, code, at);
  }
  SpeechDeliveryRecord complete(const DeliveryID& deliveryID, const OwnerID& ownerID, SpeechDeliveryState outcome,
                                Date at) override {
    return open().complete(deliveryID, ownerID, outcome, at);
  }

 private:
  SpeechDeliveryLedger& open() {
    if (!ledger_) throw std::runtime_error("the owner's encrypted store is not open");
    return *ledger_;
  }

  std::unique_ptr<SpeechDeliveryLedger> ledger_;
};

}  // namespace roridud
