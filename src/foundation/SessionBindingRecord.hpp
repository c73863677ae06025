#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/SessionBinding.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/ProviderCapability.hpp"
#include "foundation/ProviderKind.hpp"

namespace roridud {

// The durable form of one provider session the system has dispatched into, bound to the one task it serves.
struct SessionBindingRecord {
  static constexpr std::string_view storeTable = "Binding";

  SessionBindingID id;
  OwnerID ownerID;
  AgentTaskID taskID;
  ProviderKind provider = ProviderKind::codex;
  std::string providerSessionID;
  std::string projectPath;
  std::string projectTitle;
  std::set<ProviderCapability> capabilities;
  // The provider's status text, stored as reported.
  std::string health;
  std::optional<Date> lastProviderActivityAt;
  Date createdAt;
  Date updatedAt;

  // The record of a live binding at its first dispatch; nothing when the binding's provider identifier names
  // no provider kind exactly (the dispatch is then refused).
  [[nodiscard]] static std::optional<SessionBindingRecord> fromLiveBinding(const SessionBinding& live,
                                                                           const OwnerID& owner,
                                                                           const AgentTaskID& task, Date now);
  // At a later dispatch into the same session: title, capabilities, health and last activity follow the live
  // binding; provider, provider session and path keep their first values.
  [[nodiscard]] SessionBindingRecord refreshed(const SessionBinding& live, Date now) const;

  [[nodiscard]] json::Value toJson() const;
  // Repeated capabilities collapse into one; an unknown capability or provider fails the record.
  [[nodiscard]] static SessionBindingRecord fromJson(const json::Value& value);

  friend bool operator==(const SessionBindingRecord& a, const SessionBindingRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.taskID == b.taskID && a.provider == b.provider &&
           sameText(a.providerSessionID, b.providerSessionID) && sameText(a.projectPath, b.projectPath) &&
           sameText(a.projectTitle, b.projectTitle) && a.capabilities == b.capabilities &&
           sameText(a.health, b.health) && a.lastProviderActivityAt == b.lastProviderActivityAt &&
           a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
