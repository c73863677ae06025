#pragma once

#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/SessionProviderCapabilities.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// One provider session pinned to a device and a directory, as the session layer holds it. Built whole each
// time the session is observed, never edited.
struct SessionBinding {
  SessionBindingID id;
  std::string providerID;
  std::string providerSessionID;
  std::string deviceID;
  std::string cwd;
  std::string projectTitle;
  std::string providerStatus;
  SessionProviderCapabilities capabilities;
  Date observedAt;
  Date lastActivity;

  // Decoding does not derive `id` again: a decoded binding keeps the identifier it was written with.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static SessionBinding fromJson(const json::Value& value);

  friend bool operator==(const SessionBinding& a, const SessionBinding& b) {
    return a.id == b.id && sameText(a.providerID, b.providerID) && sameText(a.providerSessionID, b.providerSessionID) &&
           sameText(a.deviceID, b.deviceID) && sameText(a.cwd, b.cwd) && sameText(a.projectTitle, b.projectTitle) &&
           sameText(a.providerStatus, b.providerStatus) && a.capabilities == b.capabilities &&
           a.observedAt == b.observedAt && a.lastActivity == b.lastActivity;
  }
};

}  // namespace roridud
