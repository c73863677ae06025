#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "delivery/AXDirectTextMutationAnchor.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"

namespace roridud {

class TextDeliveryTransactionContext;

enum class AXDirectTextPreflight { ready, unavailable, targetChanged };
enum class AXDirectTextReadback { verified, mismatch, targetChanged, unavailable };

// Nothing was written, and why.
enum class AXDirectTextMutationRefusal { unavailable, targetChanged, accessibilityPermissionMissing, secureInputActive };

// The write was issued; `reportedSuccess` is what the element answered.
struct AXDirectTextMutationAttempted {
  bool reportedSuccess = false;
  AXDirectTextMutationAnchor mutationAnchor;
  friend bool operator==(const AXDirectTextMutationAttempted&, const AXDirectTextMutationAttempted&) = default;
};

using AXDirectTextMutationAttempt = std::variant<AXDirectTextMutationAttempted, AXDirectTextMutationRefusal>;

// The accessibility work of a direct insertion: check, write, read back.
// Threading: called on the delivery lane's queue; implementations keep no state between calls.
class AXDirectTextMutationDriving {
 public:
  virtual ~AXDirectTextMutationDriving() = default;
  [[nodiscard]] virtual AXDirectTextPreflight preflight(std::string_view text,
                                                        const TextInsertionAnchorDescriptor& descriptor) = 0;
  [[nodiscard]] virtual AXDirectTextMutationAttempt replaceSelectedText(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor) = 0;
  // Under the transaction's prepared-mutation lease; nullopt when the lease refused to start.
  [[nodiscard]] virtual std::optional<AXDirectTextMutationAttempt> replaceSelectedText(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
      TextDeliveryTransactionContext& transaction, const std::function<bool()>& accessibilityTrusted,
      const std::function<bool()>& secureInputActive) = 0;
  [[nodiscard]] virtual AXDirectTextReadback readBack(std::string_view text,
                                                      const TextInsertionAnchorDescriptor& descriptor,
                                                      const AXDirectTextMutationAnchor& mutationAnchor) = 0;
};

}  // namespace roridud
