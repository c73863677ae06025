#pragma once

#include <cstdint>
#include <string>

#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"

namespace roridud {

// What a direct write was aimed at: the anchored target, the element written to and the selection found in it
// right before the write (UTF-16 units).
// Threading: an immutable value.
struct AXDirectTextMutationAnchor {
  TargetFingerprint target;
  std::int64_t focusedElementHash = 0;
  std::int64_t selectionLocation = 0;
  std::int64_t selectionLength = 0;

  friend bool operator==(const AXDirectTextMutationAnchor&, const AXDirectTextMutationAnchor&) = default;

  [[nodiscard]] std::string selectionDescriptor() const {
    return TextInsertionAnchorDescriptor::makeSelectionDescriptor(selectionLocation, selectionLength,
                                                                  focusedElementHash);
  }
  // Aimed at exactly the descriptor's target, element and selection.
  [[nodiscard]] bool matches(const TextInsertionAnchorDescriptor& descriptor) const {
    if (!(target == descriptor.target) || !target.elementHash || *target.elementHash != focusedElementHash) {
      return false;
    }
    if (selectionLocation < 0 || selectionLength < 0 || selectionLocation != descriptor.selectionLocation ||
        selectionLength != descriptor.selectionLength) {
      return false;
    }
    if (target.selectionLocation && *target.selectionLocation != selectionLocation) return false;
    return !target.selectionLength || *target.selectionLength == selectionLength;
  }
};

}  // namespace roridud
