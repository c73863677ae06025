#pragma once

#include <map>
#include <mutex>

#include "platform/Preferences.hpp"

namespace roridud {

// Preferences kept in memory, for tests and the QA modes; `values` shows what was written.
// Threading: one mutex guards the map.
class InMemoryPreferences final : public Preferences {
 public:
  [[nodiscard]] std::optional<std::string> value(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string_view key, std::string jsonText) override {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(jsonText);
  }
  [[nodiscard]] std::map<std::string, std::string> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace roridud
