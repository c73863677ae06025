#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace roridud {

// The "Recovery" folder of the application's data: the emergency audio file and the two cleanup markers.
// A marker's existence, never its content, keeps recovery quarantined: it is written before a purge of
// recovery data and removed once the purge has finished, so a purge cut short is finished later.
// Threading: stateless; any thread.
class DictationRecoveryDirectory {
 public:
  DictationRecoveryDirectory() = delete;

  static constexpr std::string_view discardMarkerName = "current-turn-delivery-discard-required.v1";
  static constexpr std::string_view secureInputMarkerName = "secure-input-cleanup-required.v1";
  static constexpr std::string_view markerContent = "cleanup-required-v1";
  static constexpr std::int64_t maximumMarkerBytes = 128;

  [[nodiscard]] static std::filesystem::path url();
  [[nodiscard]] static std::filesystem::path markerURL(std::string_view name);

  // Creates the folder owner-only (or repairs its mode to 0700) and writes the marker atomically; throws
  // SecureLocalFileFailure.
  static void writeMarker(std::string_view name);
  // Whether anything exists under the marker's name; links are not followed.
  [[nodiscard]] static bool markerExists(std::string_view name);
  // Unlinks the leaf of `url` relative to its folder, which must exist, be the user's and have mode 0700 (it is
  // not repaired); links are not followed. Failures are swallowed: the file then stays.
  static void removeLeaf(const std::filesystem::path& url) noexcept;
};

}  // namespace roridud
