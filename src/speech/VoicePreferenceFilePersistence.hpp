#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "speech/model/VoicePreferencePersisting.hpp"

namespace roridud {

// The owner's default voice in one owner-only JSON file per owner under `rootURL`, written atomically. The
// file is named after the SHA-256 of the owner id, so the id never becomes part of a path.
// Threading: stateless apart from the fixed root; the preference store serializes its calls.
class VoicePreferenceFilePersistence final : public VoicePreferencePersisting {
 public:
  static constexpr std::int64_t maximumFileBytes = 8192;

  explicit VoicePreferenceFilePersistence(std::filesystem::path rootURL);

  // Nothing when the owner has no file (or the directory does not exist). A file that exists but cannot be
  // read safely throws its SecureLocalFileFailure; a record of another owner throws invalidPreference.
  [[nodiscard]] std::optional<VoicePreference> load(std::string_view ownerID) override;
  // Throws invalidPreference for an owner id over 256 bytes, SecureLocalFileFailure(tooLarge) for an encoding
  // over the bound, and the file layer's failures; a failed save leaves the previous file intact.
  void save(const VoicePreference& preference) override;

  [[nodiscard]] const std::filesystem::path& rootURL() const { return rootURL_; }

 private:
  [[nodiscard]] std::filesystem::path fileURL(std::string_view ownerID) const;

  std::filesystem::path rootURL_;
};

}  // namespace roridud
