#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Preferences.hpp"

namespace roridud {

// The user's small preferences kept across runs, as one owner-only JSON object of keys and their values
// ("preferences.json" in the application support folder, at most 64 KiB), through the owner-only file layer.
// Read once when made; every change writes the whole document again, atomically. A document that cannot be read
// (not the owner's, too large, not an object) counts as empty and is logged, and the next change replaces it; a
// change that cannot be written holds for this run and is logged.
// Threading: any thread; one mutex guards the values and the writes.
class FilePreferences final : public Preferences {
 public:
  static constexpr std::int64_t maximumBytes = 64 * 1024;

  FilePreferences(std::filesystem::path url, std::function<void(std::string_view)> log);
  // "preferences.json" in the application support folder.
  [[nodiscard]] static std::filesystem::path defaultURL();

  [[nodiscard]] std::optional<std::string> value(std::string_view key) const override;
  // `jsonText` must be one JSON value; another text is logged and not kept.
  void set(std::string_view key, std::string jsonText) override;

 private:
  const std::filesystem::path url_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace roridud
