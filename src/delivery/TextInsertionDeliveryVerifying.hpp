#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

struct TextInsertionAnchorDescriptor;

// Proves a paste by reading the target's text at the anchor: what was there before, then the pasted text.
// Threading: called on the delivery lane's queue.
class TextInsertionDeliveryVerifying {
 public:
  virtual ~TextInsertionDeliveryVerifying() = default;
  [[nodiscard]] virtual std::optional<std::string> captureBaseline(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor) = 0;
  [[nodiscard]] virtual bool confirmsInsertion(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                               const std::string& baseline) = 0;
};

}  // namespace roridud
