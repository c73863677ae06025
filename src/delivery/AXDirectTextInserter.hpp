#pragma once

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
