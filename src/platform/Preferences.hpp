#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// The application's small key-value preferences (what the user defaults are on the desktop the application
// was first written for). Each value is one JSON text; a key never written reads as nothing.
// Threading: any thread; each call is atomic on its own.
class Preferences {
 public:
  virtual ~Preferences() = default;
  [[nodiscard]] virtual std::optional<std::string> value(std::string_view key) const = 0;
  virtual void set(std::string_view key, std::string jsonText) = 0;
};

}  // namespace roridud
