#pragma once

#include <string>
#include <string_view>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One voice conversation: the group of dispatched agent prompts. "active" is the only state written.
struct VoiceConversationRecord {
  static constexpr std::string_view storeTable = "Conversation";
  static constexpr std::string_view newConversationTitle = "Roridud voice session";

  StableRuntimeID<VoiceConversationIDScope> id;
  OwnerID ownerID;
  std::string title;
  std::string state;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  // Every member is required and must not be null; unknown members are ignored.
  [[nodiscard]] static VoiceConversationRecord fromJson(const json::Value& value);

  friend bool operator==(const VoiceConversationRecord& a, const VoiceConversationRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && sameText(a.title, b.title) && sameText(a.state, b.state) &&
           a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
