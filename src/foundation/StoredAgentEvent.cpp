#include "foundation/StoredAgentEvent.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value StoredAgentEvent::toJson() const {
  return json::Value{{"cursor", cursor.toJson()}, {"event", event.toJson()}, {"inserted", inserted}};
}

StoredAgentEvent StoredAgentEvent::fromJson(const json::Value& value) {
  json::asObject(value);
  return StoredAgentEvent{
      .cursor = EventCursor::fromJson(json::member(value, "cursor")),
      .event = DurableAgentEvent::fromJson(json::member(value, "event")),
      .inserted = json::get<bool>(value, "inserted"),
  };
}

}  // namespace roridud
