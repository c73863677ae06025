#include "foundation/EventCursor.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value EventCursor::toJson() const {
  return json::Value(rawValue);
}

EventCursor EventCursor::fromJson(const json::Value& value) {
  return EventCursor{json::as<std::int64_t>(value)};
}

}  // namespace roridud
