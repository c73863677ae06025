#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace roridud {

// What dictation uses of speech output: holding announcements while the microphone opens and letting them resume,
// the delegated agent voice monitor, the response mode's silence and system sounds.
// Threading: main executor; `suspendForCapture`'s completion is posted to the main executor.
class DictationSpeechOutput {
 public:
  virtual ~DictationSpeechOutput() = default;

  // Silences queued and playing speech so that the microphone can open; the completion receives the monotonic
  // instant output stopped, or nothing when it could not be stopped safely.
  virtual void suspendForCapture(std::uint64_t atNanoseconds,
                                 std::function<void(std::optional<std::uint64_t>)> completion) = 0;
  // Clears the hold taken for capture, when set, and lets the queue start its next announcement.
  virtual void resumeAfterCapture() = 0;
  // The delegated agent voice: resumed (poll when started, activate when owned) and its current item cancelled.
  virtual void resumeAgentVoiceMonitor() = 0;
  virtual void cancelAgentVoiceCurrent(bool consuming) = 0;

  [[nodiscard]] virtual bool hasActiveAnnouncement() const = 0;
  [[nodiscard]] virtual bool actualSpeechOutputActive() const = 0;
  [[nodiscard]] virtual bool physicalStopPending() const = 0;
  [[nodiscard]] virtual bool responseModeFullySilent() const = 0;
  virtual void playSystemSound(const std::string& name) = 0;
};

}  // namespace roridud
