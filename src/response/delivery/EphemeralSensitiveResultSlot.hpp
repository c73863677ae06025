#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/Uuid.hpp"
#include "foundation/OwnerID.hpp"
#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/model/ResponsePrivacyEpoch.hpp"

namespace roridud {

// The one place a secret answer is kept: in memory, one at a time, for as long as the delivery that produced it
// stays authorized and the privacy epoch does not move, and until the user has fetched it once. Nothing of it is
// ever written anywhere. An entry that fails a check once is gone, even if a later call passes the old epoch.
// Threading: main thread only; only the lease check takes a lock (the lease's own).
class EphemeralSensitiveResultSlot {
 public:
  explicit EphemeralSensitiveResultSlot(OwnerID ownerID) : ownerID_(std::move(ownerID)) {}

  [[nodiscard]] const OwnerID& ownerID() const noexcept { return ownerID_; }

  // Stages an initial delivery's secret answer that must be fetched on purpose, while its authority is not
  // revoked and its lease authorizes it; replaces an earlier entry. False, touching nothing, otherwise.
  bool stage(const SealedRetentionProjection& projection, const ResponsePrivacyEpoch& privacyEpoch);
  // The staged answer while it is valid under `privacyEpoch`; an invalid entry is dropped.
  [[nodiscard]] std::optional<ResponseEnvelope> current(const ResponsePrivacyEpoch& privacyEpoch);
  // The staged answer, once, when its response id is `responseID`; another id leaves it in place.
  [[nodiscard]] std::optional<ResponseEnvelope> consume(std::string_view responseID,
                                                        const ResponsePrivacyEpoch& privacyEpoch);
  // Empties the slot when the staged answer belongs to that delivery authority.
  void revoke(const Uuid& authorityID);
  // Empties the slot: a non-secret answer was stored as the latest result.
  void clear() { entry_.reset(); }

  [[nodiscard]] bool isEmpty() const noexcept { return !entry_.has_value(); }

 private:
  struct Entry {
    ResponseEnvelope envelope;
    std::shared_ptr<ResponseProjectionAuthority> authority;
    ResponsePrivacyEpoch privacyEpoch;
  };

  OwnerID ownerID_;
  std::optional<Entry> entry_;
};

}  // namespace roridud
