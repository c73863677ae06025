#pragma once

#include <string>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// What a provider reports about one of its sessions, created by it or observed in a session source.
struct ProviderSessionDescriptor {
  std::string providerID;
  // The provider's own session identifier (a Codex thread, a Claude session).
  std::string providerSessionID;
  std::string deviceID;
  std::string cwd;
  std::string projectTitle;
  Date lastActivity;
  std::string providerStatus;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ProviderSessionDescriptor fromJson(const json::Value& value);

  friend bool operator==(const ProviderSessionDescriptor& a, const ProviderSessionDescriptor& b) {
    return sameText(a.providerID, b.providerID) && sameText(a.providerSessionID, b.providerSessionID) &&
           sameText(a.deviceID, b.deviceID) && sameText(a.cwd, b.cwd) && sameText(a.projectTitle, b.projectTitle) &&
           a.lastActivity == b.lastActivity && sameText(a.providerStatus, b.providerStatus);
  }
};

}  // namespace roridud
