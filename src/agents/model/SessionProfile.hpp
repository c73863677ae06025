#pragma once

#include <map>
#include <string>

#include "base/CanonicalEquality.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The provider profile a new session is created with.
struct SessionProfile {
  std::string profileID;
  std::string providerID;
  std::string deviceID;
  std::map<std::string, std::string> environment;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static SessionProfile fromJson(const json::Value& value);

  friend bool operator==(const SessionProfile& a, const SessionProfile& b) {
    return sameText(a.profileID, b.profileID) && sameText(a.providerID, b.providerID) &&
           sameText(a.deviceID, b.deviceID) && a.environment == b.environment;
  }
};

}  // namespace roridud
