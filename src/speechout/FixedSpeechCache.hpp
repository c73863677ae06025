#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// What a rendered fixed phrase is bound to. Its digest names the cache file and keys the phrase in memory, so a
// new voice revision, content policy revision or phrase wording selects another file instead of reusing audio.
struct FixedSpeechCacheIdentity {
  VoiceProfileID profileID = VoiceProfileID::femaleOriginal;
  std::uint64_t profileRevision = 0;
  std::uint64_t contentPolicyRevision = 0;
  std::string normalizedTextDigest;

  // The identity of `text` (normalized without a language) spoken by `voice`.
  [[nodiscard]] static FixedSpeechCacheIdentity of(std::string_view text, const ResolvedVoiceSnapshot& voice,
                                                   std::uint64_t contentPolicyRevision);

  // SHA-256 over each field's text preceded by its UTF-8 length as a big-endian 32-bit integer.
  [[nodiscard]] std::array<std::uint8_t, 32> digest() const;
  [[nodiscard]] std::string digestHex() const;

  friend bool operator==(const FixedSpeechCacheIdentity&, const FixedSpeechCacheIdentity&) = default;
};

// The one file format of a rendered fixed phrase: "RIRUVU02", identity digest, renderer binding digest, SHA-256
// of the PCM, big-endian PCM length, PCM (16-bit little-endian mono). Every load validates the whole file and
// deletes one that is readable but wrong for what was asked; an unreadable file (too large, not owner-only, a
// link) is left alone. Version-1 files ("VIRIZO01") are accepted only for the built-in legacy voice, and a
// version-1 file found at its current location is rewritten in the current format.
// Threading: stateless; any thread (the coordinator calls it on the main executor).
class FixedSpeechCache {
 public:
  FixedSpeechCache() = delete;

  static constexpr std::string_view magic = "RIRUVU02";
  static constexpr std::string_view legacyMagic = "VIRIZO01";
  static constexpr std::size_t headerBytes = 108;
  static constexpr std::size_t legacyHeaderBytes = 76;
  static constexpr std::size_t maximumPCMBytes = 384'000;
  static constexpr std::int64_t maximumFileBytes = headerBytes + maximumPCMBytes;
  static constexpr std::int64_t maximumLegacyFileBytes = legacyHeaderBytes + maximumPCMBytes;
  static constexpr std::string_view saveFailedMessage = "无法保存固定 first-talk PCM 缓存";

  // Writes the current format atomically, or nothing: PCM that is empty, odd, too long or silent, and a voice
  // without a strict renderer binding digest, are dropped silently; a failed write is logged. Never throws.
  static void save(ByteView pcm, std::string_view text, const ResolvedVoiceSnapshot& voice,
                   std::uint64_t contentPolicyRevision, const std::filesystem::path& url);
  // The validated PCM, or nothing.
  [[nodiscard]] static std::optional<Bytes> load(const std::filesystem::path& url, std::string_view text,
                                                 const ResolvedVoiceSnapshot& voice,
                                                 std::uint64_t contentPolicyRevision);
  // The validated PCM of a legacy lead-in file, keyed by the phrase as passed; never deletes.
  [[nodiscard]] static std::optional<Bytes> loadLegacy(const std::filesystem::path& url, std::string_view text,
                                                       const ResolvedVoiceSnapshot& voice);
  static void discardInvalid(const std::filesystem::path& url) noexcept;

  // Some sample is not zero (the 1e-5 threshold of the renderer's float form passes every non-zero sample).
  [[nodiscard]] static bool containsAudiblePCM16(ByteView pcm) noexcept;
  // Exactly 64 lowercase hexadecimal digits, as 32 bytes.
  [[nodiscard]] static std::optional<std::array<std::uint8_t, 32>> strictDigestData(std::string_view text);
  // The only voice version-1 files are accepted for.
  [[nodiscard]] static bool isBuiltInLegacyVoice(const ResolvedVoiceSnapshot& voice);
  // The key of a legacy lead-in file: SHA-256 of "s2-pro|24000|<reference id>|<text as passed>".
  [[nodiscard]] static std::array<std::uint8_t, 32> legacyLeadInKey(std::string_view text);
};

}  // namespace roridud
