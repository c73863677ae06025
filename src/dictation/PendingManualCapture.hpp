#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Uuid.hpp"
#include "dictation/DictationAudioEngine.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "dictation/DictationTextDelivery.hpp"
#include "foundation/PrivacyEffectPermit.hpp"

namespace roridud {

// A microphone start being prepared for a key gesture, from the request until the engine reports the capture
// running (or the preparation is cancelled).
struct PendingManualCapture {
  enum class Kind { dictation, agent };

  Uuid id{Uuid::ByteArray{}};
  Kind kind = Kind::dictation;
  PrivacyEffectPermit privacyPermit;
  std::string appName;
  std::optional<TargetFingerprint> target;
  std::optional<GestureWindowFingerprint> screenTarget;
  std::uint64_t requestedAtNanoseconds = 0;  // uptime
  // Barge proof: playback was audible when the microphone was requested.
  bool hadActivePlaybackBeforeSuspend = false;
  // The target is read off the main thread: the turn starts once both it and the microphone are in, whichever
  // comes last.
  bool targetKnown = false;
  std::optional<DictationAudioEngine::CaptureStartResult> startedBeforeTarget;
  // The capture buffer generation the running microphone fills while the target is still being read, so that the
  // turn keeps its audio from the first chunk; the ingress is authorized for it meanwhile.
  std::optional<std::uint64_t> earlyCaptureBufferGeneration;
};

}  // namespace roridud
