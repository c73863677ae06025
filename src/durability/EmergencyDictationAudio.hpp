#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/Bytes.hpp"

namespace roridud {

class LocalStoreKeyProviding;

// The one file that keeps the audio of a long dictation that could not be kept in the encrypted queue:
// "dictation-emergency-latest.wav" in the Recovery folder, replaced atomically by each newer failure. It is
// sealed (AES-256-GCM under a key derived from the encrypted store's key) whenever that key can be had, since
// the audio is as private as the queue it missed; only when the key itself fails is the WAV written in the clear,
// owner-only, as the last way not to lose the user's speech.
// Threading: stateless; the coordinator's thread.
class EmergencyDictationAudio {
 public:
  EmergencyDictationAudio() = delete;

  static constexpr std::string_view fileName = "dictation-emergency-latest.wav";
  // Two full 300-second segments and room for the header.
  static constexpr std::int64_t maximumWavBytes = 28'804'096;
  static constexpr std::string_view associatedData = "roridud.dictation-emergency-audio.v1";

  enum class Outcome { sealed, plain, failed };

  [[nodiscard]] static std::filesystem::path url();

  // Wraps `pcm16` in the dictation WAV container and writes it; never throws.
  [[nodiscard]] static Outcome write(ByteView pcm16, LocalStoreKeyProviding* keyProvider) noexcept;
  // The WAV of a sealed file; throws on a wrong key or a changed file.
  [[nodiscard]] static Bytes openSealed(ByteView box, LocalStoreKeyProviding& keyProvider);

  // The status line's suffix: a short label for where the audio went, never the path.
  [[nodiscard]] static std::string statusSuffix(Outcome outcome);
};

// Removes a previous session's emergency file. True when no file is left at `url`.
struct PreviousTurnEmergencyAudioDiscarder {
  [[nodiscard]] static bool discard(const std::filesystem::path& url) noexcept;
};

}  // namespace roridud
