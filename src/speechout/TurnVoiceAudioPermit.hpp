#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Uuid.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/TurnSemanticAudioIntent.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

enum class TurnVoiceAudioPermitPurpose { standard, silentOneShot };

// The runtime picture a permit is checked against at the moment of audio.
struct TurnVoiceAudioRuntimeState {
  ResponseModeSnapshot mode;
  std::uint64_t privacyGeneration = 0;
  ResponseEnvironment environment;
  ResolvedVoiceSnapshot selectedVoice;

  friend bool operator==(const TurnVoiceAudioRuntimeState&, const TurnVoiceAudioRuntimeState&) = default;
};

// The proof that one voice turn may make its reply heard: bound to one response, the texts that may be spoken,
// the response mode snapshot, the privacy generation, the output route and the voice in force at issue. Revocable
// at any moment; every check compares against the values captured at issue and answers false on any doubt.
//
// The texts it binds are their speakable forms (what the speech queue admits and the renderer speaks): the
// normalized text of the canonical text and of the spoken summary, none for a text that must not be read aloud.
// The envelope keeps the original for display; binding the raw text instead would refuse every reply whose
// speakable form differs from it (two lines, an emoji, an invisible control).
//
// Threading: `revoke` and `permitsPlanning` from any thread (`active_` under `mutex_`); the runtime provider, and
// so `permitsAudioPolicy` and `authorizesPhysicalSpeech`, on the main executor.
class TurnVoiceAudioPermit final : public TurnVoiceAudioPermitting, public SpeechAudioPermitting {
 public:
  using RuntimeProvider = std::function<std::optional<TurnVoiceAudioRuntimeState>()>;

  TurnVoiceAudioPermit(TurnVoiceAudioPermitPurpose purpose, const ResponseEnvelope& envelope,
                       ResponseModeSnapshot expectedMode, std::uint64_t expectedPrivacyGeneration,
                       AudioOutputRouteSnapshot expectedRoute, ResolvedVoiceSnapshot expectedVoice,
                       RuntimeProvider runtimeProvider);

  // The speakable form a permit binds for a text: nothing for a text that must not be spoken.
  [[nodiscard]] static std::optional<std::string> speakableForm(std::string_view text);

  void revoke();

  [[nodiscard]] Uuid id() const override { return id_; }
  [[nodiscard]] TurnVoiceAudioPermitPurpose purpose() const { return purpose_; }
  [[nodiscard]] const std::string& responseID() const { return responseID_; }
  [[nodiscard]] const std::string& turnID() const { return turnID_; }
  [[nodiscard]] std::uint64_t responseGeneration() const { return responseGeneration_; }

  [[nodiscard]] bool permitsAudioPolicy(const ProductAudioPolicySnapshot& snapshot) const override;
  [[nodiscard]] bool authorizesPhysicalSpeech(std::string_view exactText,
                                              const std::optional<ResolvedVoiceSnapshot>& selectedVoice,
                                              const ResponseProjectionLease* projectionLease) const override;
  [[nodiscard]] bool bindsSpeakableText(std::string_view text) const override;
  [[nodiscard]] bool permitsPlanning(const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode,
                                     const ResponseEnvironment& environment) const noexcept override;

 private:
  [[nodiscard]] bool isActive() const;
  [[nodiscard]] bool matches(const ResponseEnvelope& envelope) const;
  [[nodiscard]] bool onExpectedRoute(const ResponseEnvironment& environment) const;
  [[nodiscard]] bool currentRuntimeAuthorizes() const;

  const Uuid id_;
  const TurnVoiceAudioPermitPurpose purpose_;
  const std::string responseID_;
  const std::string turnID_;
  const std::uint64_t responseGeneration_;
  const std::optional<std::string> speakableCanonicalText_;
  const std::optional<std::string> speakableSummary_;
  const ResponseModeSnapshot expectedMode_;
  const std::uint64_t expectedPrivacyGeneration_;
  const AudioOutputRouteSnapshot expectedRoute_;
  const ResolvedVoiceSnapshot expectedVoice_;
  const RuntimeProvider runtimeProvider_;
  mutable std::mutex mutex_;
  bool active_ = true;
};

}  // namespace roridud
