#pragma once

#include <compare>
#include <cstdint>

#include "base/JsonFwd.hpp"

namespace roridud {

// A position in the store's append-only event table: the ingest sequence of one stored event. Replay returns
// the events after a cursor in ascending order.
struct EventCursor {
  std::int64_t rawValue = 0;

  // The bare integer.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static EventCursor fromJson(const json::Value& value);

  friend constexpr auto operator<=>(const EventCursor&, const EventCursor&) = default;
};

}  // namespace roridud
