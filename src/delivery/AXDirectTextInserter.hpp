#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "delivery/AXDirectTextInserting.hpp"
#include "delivery/AXDirectTextMutationDriving.hpp"

namespace roridud {

// Replaces the selected text of the anchored element directly, without the clipboard, and counts it as
// delivered only after the read-back proved it. Every refusal before the write leaves the target untouched.
// Threading: keeps no state between calls; runs on the delivery lane's queue.
class AXDirectTextInserter final : public CertifiedGeneratedAXDirectTextInserting {
 public:
  // What a read-back under a delivery's deadline leaves of it for what follows a proof: the receipt's bounds
  // (one more reading of the field) and the lane's own checks.
  static constexpr std::chrono::milliseconds kAfterReadbackReserve{250};

  AXDirectTextInserter(AXDirectTextMutationDriving& driver, std::function<bool()> accessibilityTrusted,
                       std::function<bool()> secureInputActive);

  AXDirectTextInsertionResult insert(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                     TextDeliveryTransactionContext* transaction) override;

 private:
  AXDirectTextMutationDriving& driver_;
  std::function<bool()> accessibilityTrusted_;
  std::function<bool()> secureInputActive_;
};

}  // namespace roridud
