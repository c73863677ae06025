#pragma once

#include <string>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One unit of agent work, belonging to one provider session. `state` is the aggregate of its runs' work states
// (`aggregateTaskState`).
struct AgentTaskRecord {
  static constexpr std::string_view storeTable = "Task";

  AgentTaskID id;
  OwnerID ownerID;
  StableRuntimeID<VoiceConversationIDScope> conversationID;
  std::string title;
  std::string state;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static AgentTaskRecord fromJson(const json::Value& value);

  friend bool operator==(const AgentTaskRecord& a, const AgentTaskRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.conversationID == b.conversationID &&
           sameText(a.title, b.title) && sameText(a.state, b.state) && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
