#pragma once

#include "base/JsonFwd.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/EventCursor.hpp"

namespace roridud {

// An event as the store holds it: with its cursor, and whether this append inserted it (false when the same
// provider event was already stored, in which case `event` is the earlier stored one, and on every replay).
struct StoredAgentEvent {
  EventCursor cursor;
  DurableAgentEvent event;
  bool inserted = false;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static StoredAgentEvent fromJson(const json::Value& value);

  friend bool operator==(const StoredAgentEvent&, const StoredAgentEvent&) = default;
};

}  // namespace roridud
