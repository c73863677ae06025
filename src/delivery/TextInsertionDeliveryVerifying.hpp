#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "delivery/InsertedTextBounds.hpp"

namespace roridud {

struct TextInsertionAnchorDescriptor;

// Proves a paste by reading the target's text at the anchor: what was there before, then the pasted text; and
// reads, after any proven insertion, what stands beside it.
// Threading: called on the delivery lane's queue.
class TextInsertionDeliveryVerifying {
 public:
  virtual ~TextInsertionDeliveryVerifying() = default;
  [[nodiscard]] virtual std::optional<std::string> captureBaseline(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor) = 0;
  // Polls, for a bounded time, until the anchored range holds the text.
  [[nodiscard]] virtual bool confirmsInsertion(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                               const std::string& baseline) = 0;
  // One reading of the same: the target still the anchored element, and its range holding the text now. For a
  // caller that polls itself.
  [[nodiscard]] virtual bool showsInsertion(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                            const std::string& baseline) = 0;
  // Right after an insertion was proven: where the inserted text begins and ends in its field, by its
  // neighbours; nothing when the field cannot be read so.
  [[nodiscard]] virtual std::optional<InsertedTextBounds> insertedBounds(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor) = 0;
};

}  // namespace roridud
