#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "delivery/AXDirectTextMutationDriving.hpp"

namespace roridud {

// What a direct insertion reports. Only `inserted` carries the anchor of the proven write.
struct AXDirectTextInsertionResult {
  enum class Kind {
    inserted,
    unavailableBeforeMutation,
    targetChanged,
    accessibilityPermissionMissing,
    secureInputActive,
    secureInputBecameActiveAfterMutation,
    mutationUnverified,
  };
  Kind kind = Kind::unavailableBeforeMutation;
  std::optional<AXDirectTextMutationAnchor> mutationAnchor;

  friend bool operator==(const AXDirectTextInsertionResult&, const AXDirectTextInsertionResult&) = default;
};

// Replaces the selected text of the anchored element directly, without the clipboard, and counts it as
// delivered only after the read-back proved it. Every refusal before the write leaves the target untouched.
// Threading: keeps no state between calls; runs on the delivery lane's queue.
class AXDirectTextInserter {
 public:
  AXDirectTextInserter(AXDirectTextMutationDriving& driver, std::function<bool()> accessibilityTrusted,
                       std::function<bool()> secureInputActive);

  [[nodiscard]] AXDirectTextInsertionResult insert(std::string_view text,
                                                   const TextInsertionAnchorDescriptor& descriptor,
                                                   TextDeliveryTransactionContext* transaction = nullptr);

 private:
  AXDirectTextMutationDriving& driver_;
  std::function<bool()> accessibilityTrusted_;
  std::function<bool()> secureInputActive_;
};

}  // namespace roridud
