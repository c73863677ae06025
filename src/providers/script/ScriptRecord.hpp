#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/JSONValue.hpp"

namespace roridud {

// How the members of a script's records are read: a member of another type counts as absent.
struct ScriptRecord {
  [[nodiscard]] static std::optional<std::string> string(const JSONValue& record, const char* key);
  // A number with a whole value that a signed 64-bit integer holds.
  [[nodiscard]] static std::optional<std::int64_t> whole(const JSONValue& record, const char* key);
  // "detail" as a display-safe text of at most 120 characters (a path or a command becomes the safety sentence);
  // nothing when that leaves no text.
  [[nodiscard]] static std::optional<std::string> safeDetail(const JSONValue& record);
};

}  // namespace roridud
