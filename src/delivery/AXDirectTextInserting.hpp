#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "delivery/AXDirectTextMutationAnchor.hpp"

namespace roridud {

class TextDeliveryTransactionContext;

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
  // For `mutationUnverified`, which check did not confirm the write, for the log (no text in it). Two results
  // that differ only in it act alike.
  std::string unverifiedCheck;

  friend bool operator==(const AXDirectTextInsertionResult& a, const AXDirectTextInsertionResult& b) {
    return a.kind == b.kind && a.mutationAnchor == b.mutationAnchor;
  }
};

// Writes a text at an anchor directly, under the delivery's transaction when one is given.
// Threading: called on the delivery lane's queue.
class AXDirectTextInserting {
 public:
  virtual ~AXDirectTextInserting() = default;
  [[nodiscard]] virtual AXDirectTextInsertionResult insert(std::string_view text,
                                                           const TextInsertionAnchorDescriptor& descriptor,
                                                           TextDeliveryTransactionContext* transaction) = 0;
};

// Deriving from this is what certifies an inserter for generated text.
class CertifiedGeneratedAXDirectTextInserting : public AXDirectTextInserting {};

}  // namespace roridud
