#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/catalog/VoiceCatalogTrustAnchor.hpp"

namespace roridud {

// Reads the public keys that may sign the voice catalog from the read-only anchors file installed with the program
// ("RoridudVoiceCatalogTrustAnchors": 1 to 32 entries of "key_id", "public_key_b64url", "purposes", "revoked").
// When the file is absent the compiled-in default document is read instead; it names no key, so a build without
// an installed anchors file accepts no signed catalog. Every entry is checked strictly; one bad entry refuses all.
// Threading: immutable; any thread. Nothing is cached: each call reads afresh.
class ProductionVoiceCatalogTrustAnchorLoader {
 public:
  static constexpr std::string_view anchorsKey = "RoridudVoiceCatalogTrustAnchors";
  static constexpr std::string_view compiledInDefault = R"({"RoridudVoiceCatalogTrustAnchors":[]})";

  explicit ProductionVoiceCatalogTrustAnchorLoader(std::filesystem::path anchorsFile)
      : anchorsFile_(std::move(anchorsFile)) {}

  // "share/roridud/voice-catalog-trust-anchors.json" beside the program's "bin" folder.
  [[nodiscard]] static std::filesystem::path installedAnchorsFile();

  // Throws VoiceCatalogRuntimeTrustFailure: missingTrustAnchors (unreadable or not an object, no list, 0 or more
  // than 32 entries), invalidTrustAnchorSchema, duplicateTrustAnchor.
  [[nodiscard]] std::vector<VoiceCatalogTrustAnchor> loadAnchors() const;
  // The same checks over a document's text.
  [[nodiscard]] static std::vector<VoiceCatalogTrustAnchor> anchorsFromDocument(std::string_view document);

 private:
  std::filesystem::path anchorsFile_;
};

}  // namespace roridud
