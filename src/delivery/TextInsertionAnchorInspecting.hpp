#pragma once

#include <optional>

#include "delivery/TargetFingerprint.hpp"

namespace roridud {

struct TextInsertionAnchorDescriptor;

// Captures where a text is about to be inserted at a target, or nothing when that cannot be pinned down.
// Threading: stateless; any thread.
class TextInsertionAnchorInspecting {
 public:
  virtual ~TextInsertionAnchorInspecting() = default;
  [[nodiscard]] virtual std::optional<TextInsertionAnchorDescriptor> captureAnchor(
      const TargetFingerprint& target) const = 0;
};

}  // namespace roridud
