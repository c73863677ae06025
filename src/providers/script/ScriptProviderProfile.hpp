#pragma once

#include <string>
#include <vector>

#include "agents/model/SessionProviderCapabilities.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The user's script for the script provider: the executable run (directly, never through a shell) for every
// operation, its arguments after the program name, the working directory of every launch and the operations the
// script claims to support. Where profiles are kept is the owner's choice; this is the record and its coding.
struct ScriptProviderProfile {
  std::string providerID;
  std::string executable;
  std::vector<std::string> arguments;
  std::string cwd;
  SessionProviderCapabilities declaredCapabilities;

  // All five members under their own names, the capabilities as their raw number; decoding requires every one
  // and checks only the JSON types.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ScriptProviderProfile fromJson(const json::Value& value);

  friend bool operator==(const ScriptProviderProfile&, const ScriptProviderProfile&) = default;
};

}  // namespace roridud
