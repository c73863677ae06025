/*
 * Turns a JSON document into a list of trust anchors, taking the text from the installed file or
 * from the built-in default. Both sources go through the same checks, and anchors are returned
 * only after the last entry has passed. Revoked keys stay in the list with their flag set, so
 * callers have to look at it.
 */
#include "speech/catalog/ProductionVoiceCatalogTrustAnchorLoader.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>

#include "base/Json.hpp"
#include "speech/catalog/VoiceCatalogRuntimeTrustError.hpp"
#include "speech/catalog/VoiceCatalogVerifier.hpp"

namespace roridud {

namespace {

constexpr std::size_t anchorsFileMaximumBytes = 262'144;
constexpr std::array<std::string_view, 4> anchorEntryKeys{"key_id", "public_key_b64url", "purposes", "revoked"};

[[noreturn]] void refuseAnchors(VoiceCatalogRuntimeTrustError error) { throw VoiceCatalogRuntimeTrustFailure(error); }

// 32 bytes are 256 bits, and 43 characters of six bits carry 258, so an unpadded key has exactly
// 43 characters. The length is tested before decoding and the decoded size again afterwards.
std::optional<Bytes> anchorPublicKey(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 43) return std::nullopt;
  auto bytes = VoiceCatalogVerifier::decodeBase64URL(text, 32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

std::optional<std::set<VoiceCatalogKeyPurpose>> anchorPurposes(const json::Value& value) {
  if (!value.is_array() || value.empty() || value.size() > 4) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    names.push_back(element.get<std::string>());
  }
  // Names must already be in rising order without repeats. The set below would hide both faults,
  // so they are checked on the list as written.
  if (!std::ranges::is_sorted(names) || std::ranges::adjacent_find(names) != names.end()) return std::nullopt;
  std::set<VoiceCatalogKeyPurpose> purposes;
  for (const auto& name : names) {
    auto purpose = fromRawValue<VoiceCatalogKeyPurpose>(name);
    if (!purpose) return std::nullopt;
    purposes.insert(*purpose);
  }
  return purposes;
}

}  // namespace

// The link gives the running program's real path, and two parents lead out of its folder:
// /opt/app/bin/program gives /opt/app/share/roridud. If the link cannot be read the path is empty,
// which loadAnchors treats as no file.
std::filesystem::path ProductionVoiceCatalogTrustAnchorLoader::installedAnchorsFile() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return program.parent_path().parent_path() / "share" / "roridud" / "voice-catalog-trust-anchors.json";
}

std::vector<VoiceCatalogTrustAnchor> ProductionVoiceCatalogTrustAnchorLoader::loadAnchors() const {
  std::error_code error;
  // The error overload keeps a failed lookup from throwing and reports it as absent. The default's
  // empty list is then refused with missingTrustAnchors, so this path ends in a failure, not an
  // empty result.
  if (anchorsFile_.empty() || !std::filesystem::exists(anchorsFile_, error)) {
    return anchorsFromDocument(compiledInDefault);
  }
  std::ifstream file(anchorsFile_, std::ios::binary);
  if (!file) refuseAnchors(VoiceCatalogRuntimeTrustError::missingTrustAnchors);
  std::string document;
  // One byte more than the limit is requested, so a file of 262,145 bytes or more is told apart
  // from one of exactly 262,144 without reading it all. A shorter file ends the read early, and
  // gcount gives the length that counts.
  document.resize(anchorsFileMaximumBytes + 1);
  file.read(document.data(), static_cast<std::streamsize>(document.size()));
  document.resize(static_cast<std::size_t>(file.gcount()));
  if (document.size() > anchorsFileMaximumBytes) refuseAnchors(VoiceCatalogRuntimeTrustError::missingTrustAnchors);
  return anchorsFromDocument(document);
}

std::vector<VoiceCatalogTrustAnchor> ProductionVoiceCatalogTrustAnchorLoader::anchorsFromDocument(
    std::string_view document) {
  json::Value root;
  try {
    root = json::parse(document);
  } catch (const json::JsonException&) {
    refuseAnchors(VoiceCatalogRuntimeTrustError::missingTrustAnchors);
  }
  if (!root.is_object() || root.empty()) refuseAnchors(VoiceCatalogRuntimeTrustError::missingTrustAnchors);
  const auto list = root.find(std::string(anchorsKey));
  if (list == root.end() || !list->is_array() || list->empty() || list->size() > 32) {
    refuseAnchors(VoiceCatalogRuntimeTrustError::missingTrustAnchors);
  }
  std::set<std::string> keyIDs;
  std::set<Bytes> keys;
  std::vector<VoiceCatalogTrustAnchor> anchors;
  for (const auto& entry : *list) {
    // This throws, so the code after a failed check is not reached and the optionals may be
    // dereferenced below.
    auto schema = [] { refuseAnchors(VoiceCatalogRuntimeTrustError::invalidTrustAnchorSchema); };
    // Four members with all four expected names present leaves no room for an unknown one, and the
    // at() calls below cannot miss.
    if (!entry.is_object() || entry.size() != anchorEntryKeys.size() ||
        !std::ranges::all_of(anchorEntryKeys, [&](std::string_view key) { return entry.contains(key); })) {
      schema();
    }
    const auto& keyID = entry.at("key_id");
    if (!keyID.is_string() || !VoiceCatalogVerifier::isKeyID(keyID.get_ref<const std::string&>())) schema();
    auto publicKey = anchorPublicKey(entry.at("public_key_b64url"));
    if (!publicKey) schema();
    auto purposes = anchorPurposes(entry.at("purposes"));
    if (!purposes) schema();
    const auto& revoked = entry.at("revoked");
    if (!revoked.is_boolean()) schema();
    // Ids and key bytes must each be unique, so one key cannot appear under two ids with different
    // purposes or revocation. The key is copied into the set before it is moved into the anchor.
    if (!keyIDs.insert(keyID.get<std::string>()).second || !keys.insert(*publicKey).second) {
      refuseAnchors(VoiceCatalogRuntimeTrustError::duplicateTrustAnchor);
    }
    anchors.push_back({keyID.get<std::string>(), std::move(*publicKey), std::move(*purposes), revoked.get<bool>()});
  }
  return anchors;
}

}  // namespace roridud
