#pragma once

#include <string>

#include "base/CanonicalEquality.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The project a new provider session is created for.
struct SessionProjectReference {
  std::string projectID;
  std::string projectTitle;
  // The project directory on this device.
  std::string devicePath;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static SessionProjectReference fromJson(const json::Value& value);

  friend bool operator==(const SessionProjectReference& a, const SessionProjectReference& b) {
    return sameText(a.projectID, b.projectID) && sameText(a.projectTitle, b.projectTitle) &&
           sameText(a.devicePath, b.devicePath);
  }
};

}  // namespace roridud
