#pragma once

// Signed catalogs made at test time under fixed Ed25519 keys. Ed25519 is deterministic, so an envelope built from
// the same payload and key is the same bytes on every run.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "speech/catalog/VoiceCatalogTrustAnchor.hpp"
#include "speech/catalog/VoiceCatalogVerifier.hpp"
#include "speech/model/VoiceProfile.hpp"

namespace roridud::catalog_test {

// A fixed private seed per test key.
struct TestSigningKey {
  std::array<std::uint8_t, 32> seed{};
  std::string keyID;

  [[nodiscard]] static TestSigningKey numbered(std::uint8_t n, std::string keyID) {
    TestSigningKey key;
    for (std::size_t i = 0; i < key.seed.size(); ++i) key.seed[i] = static_cast<std::uint8_t>(n * 31 + i);
    key.keyID = std::move(keyID);
    return key;
  }

  [[nodiscard]] Bytes publicKey() const {
    auto pkey = privateKey();
    std::size_t size = 32;
    Bytes out(32);
    if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &size) != 1) throw std::runtime_error("public key");
    return out;
  }

  [[nodiscard]] Bytes sign(ByteView message) const {
    auto pkey = privateKey();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Bytes signature(64);
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) {
      throw std::runtime_error("sign");
    }
    return signature;
  }

  [[nodiscard]] VoiceCatalogTrustAnchor anchor(
      std::set<VoiceCatalogKeyPurpose> purposes = {VoiceCatalogKeyPurpose::productionVoiceCatalog},
      bool revoked = false) const {
    return {keyID, publicKey(), std::move(purposes), revoked};
  }

 private:
  [[nodiscard]] std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey() const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    if (!pkey) throw std::runtime_error("private key");
    return pkey;
  }
};

inline std::string base64URL(ByteView bytes) {
  std::string text = base64::encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

inline std::string sha256Hex(ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return hex::encode(ByteView(digest.data(), digest.size()));
}

inline constexpr std::int64_t testNow = 1'800'000'000'000;
inline constexpr std::int64_t minute = 60'000;
inline constexpr std::int64_t day = 86'400'000;
inline constexpr const char* testMaleReference = "fedcba9876543210fedcba9876543210";

inline std::string rendererBinding(std::uint64_t revision, const std::vector<std::string>& languages,
                                   std::string_view reference = testMaleReference, std::string_view separator = ",") {
  Bytes framed;
  std::string joined;
  for (std::size_t i = 0; i < languages.size(); ++i) joined += (i ? std::string(separator) : "") + languages[i];
  for (const std::string& field : {std::string("renderer-v1"), std::string("male.primary"), std::string("fish"),
                                   std::string("s2-pro"), crypto::sha256Hex(reference), std::string("24000"),
                                   std::to_string(revision), joined}) {
    const auto n = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<std::uint8_t>(n >> shift));
    framed.insert(framed.end(), field.begin(), field.end());
  }
  return sha256Hex(framed);
}

// A valid male profile; tests change members before signing.
inline json::Value maleProfile(std::uint64_t revision = 3) {
  const std::vector<std::string> languages{"en", "zh-Hans"};
  return json::Value{
      {"profile_id", "male.primary"},
      {"display_name", "Deep Voice"},
      {"provider", "fish"},
      {"provider_model", "s2-pro"},
      {"provider_reference_id", testMaleReference},
      {"provider_reference_sha256", crypto::sha256Hex(testMaleReference)},
      {"sample_rate", 24000},
      {"profile_revision", revision},
      {"supported_languages", languages},
      {"renderer_binding_sha256", rendererBinding(revision, languages)},
      {"certification",
       {{"gate_set", "voice-profile-g06-v1"},
        {"evidence_bundle_sha256", crypto::sha256Hex("bundle")},
        {"evidence_summary_sha256", crypto::sha256Hex("summary")},
        {"captured_at_unix_ms", testNow - 2 * day},
        {"valid_until_unix_ms", testNow + 10 * day}}},
  };
}

// A valid payload at `revision`, issued a day ago and valid for 20 days, with one male profile.
inline json::Value payload(std::uint64_t revision = 5) {
  return json::Value{
      {"schema_version", 3},
      {"catalog_id", "vc_test.catalog-0001"},
      {"catalog_revision", revision},
      {"bundle_id", "com.internal.roridud"},
      {"issued_at_unix_ms", testNow - day},
      {"not_before_unix_ms", testNow - day},
      {"expires_at_unix_ms", testNow + 19 * day},
      {"profiles", json::Value::array({maleProfile()})},
  };
}

// The payload of a catalog a release would sign at `now`: issued a day ago for twenty days, the male voice
// certified from two days ago until ten days on.
inline json::Value payloadIssuedAt(std::int64_t now, std::uint64_t revision = 5) {
  json::Value issued = payload(revision);
  issued["issued_at_unix_ms"] = now - day;
  issued["not_before_unix_ms"] = now - day;
  issued["expires_at_unix_ms"] = now + 19 * day;
  issued["profiles"][0]["certification"]["captured_at_unix_ms"] = now - 2 * day;
  issued["profiles"][0]["certification"]["valid_until_unix_ms"] = now + 10 * day;
  return issued;
}

inline json::Value envelopeFor(const TestSigningKey& key, const std::string& payloadBytes) {
  const ByteView bytes = asBytes(payloadBytes);
  return json::Value{
      {"schema_version", 1},
      {"algorithm", "ed25519"},
      {"key_id", key.keyID},
      {"payload_sha256", sha256Hex(bytes)},
      {"payload_b64", base64URL(bytes)},
      {"signature_b64", base64URL(key.sign(VoiceCatalogVerifier::signingMessage(key.keyID, bytes)))},
  };
}

inline std::string signedEnvelope(const TestSigningKey& key, const json::Value& payloadJSON) {
  return json::write(envelopeFor(key, json::write(payloadJSON)));
}

// The programs as a package installs them under `prefix`: copied into bin/ (not linked: the program refuses a
// helper file with a second link, and a link would make the build's own helper refused by every test running
// beside this one), and in share/roridud/ the voice catalog's trust anchors, which name `signer`'s key for
// production catalogs. Returns the first program's installed path.
inline std::filesystem::path installTrustingSigner(const std::filesystem::path& prefix, const TestSigningKey& signer,
                                                   const std::vector<std::filesystem::path>& programs) {
  namespace fs = std::filesystem;
  const fs::path bin = prefix / "bin";
  const fs::path share = prefix / "share/roridud";
  fs::create_directories(bin);
  fs::create_directories(share);
  for (const fs::path& program : programs) fs::copy_file(program, bin / program.filename());
  const json::Value anchor{{"key_id", signer.keyID},
                           {"public_key_b64url", base64URL(signer.publicKey())},
                           {"purposes", json::Value::array({"productionVoiceCatalog"})},
                           {"revoked", false}};
  std::ofstream(share / "voice-catalog-trust-anchors.json")
      << json::write(json::Value{{"RoridudVoiceCatalogTrustAnchors", json::Value::array({anchor})}});
  return bin / programs.front().filename();
}

// A catalog revision newer than every one this test program wrote before: the freshness record a launch keeps in
// the keyring outlives each test, and a catalog under a revision it has seen is refused as a rollback.
inline std::uint64_t nextCatalogRevision() {
  static std::uint64_t revision = 5;
  return revision++;
}

// The catalog a signed release puts in the configuration of the user whose home is `home`, signed by `signer` at
// `revision` now, with the male voice certified; owner-only, as the program reads it.
inline void writeSignedCatalogFile(const std::filesystem::path& home, const TestSigningKey& signer,
                                   std::uint64_t revision) {
  namespace fs = std::filesystem;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const fs::path directory = home / ".config/roridud";
  fs::create_directories(directory);
  fs::permissions(directory, fs::perms::owner_all);
  std::ofstream(directory / "voice-catalog.json", std::ios::trunc)
      << signedEnvelope(signer, payloadIssuedAt(now, revision));
  fs::permissions(directory / "voice-catalog.json", fs::perms::owner_read | fs::perms::owner_write);
}

// The trust store the tests build their verifiers over, holding the anchors as given.
class FixedTrustStore final : public VoiceCatalogTrustAnchoring {
 public:
  explicit FixedTrustStore(std::vector<VoiceCatalogTrustAnchor> anchors) : anchors_(std::move(anchors)) {}
  std::optional<VoiceCatalogTrustAnchor> anchor(std::string_view keyID) const override {
    for (const auto& a : anchors_) {
      if (a.keyID == keyID) return a;
    }
    return std::nullopt;
  }

 private:
  std::vector<VoiceCatalogTrustAnchor> anchors_;
};

inline VoiceCatalogVerificationContext productionContext(std::int64_t now = testNow) {
  VoiceCatalogVerificationContext context;
  context.nowUnixMilliseconds = now;
  context.continuousNowNanoseconds = 42;
  context.maximumCatalogLifetimeMilliseconds = 30 * day;
  context.allowedClockSkewMilliseconds = 5 * minute;
  return context;
}

}  // namespace roridud::catalog_test
