#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "base/Uuid.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// The current turn of a bounded conversation, as the bounded session side hands it to the voice turn.
// Threading: a plain value.
struct BoundedConversationTurnHandle {
  Uuid conversationID{Uuid::ByteArray{}};
  Uuid turnID{Uuid::ByteArray{}};
  std::uint64_t generation = 0;
  Uuid captureToken{Uuid::ByteArray{}};

  // The dictate-mode turn of the handle; nothing for a generation of 0 or one that does not fit 32 bits.
  [[nodiscard]] std::optional<TurnReference> turnReference() const {
    if (generation == 0 || generation > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return TurnReference{turnID, static_cast<std::uint32_t>(generation), TurnMode::dictate};
  }

  friend bool operator==(const BoundedConversationTurnHandle&, const BoundedConversationTurnHandle&) = default;
};

}  // namespace roridud
