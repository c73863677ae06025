#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/SequenceChecker.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "gateway/TurnReference.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

class Clock;
class Executor;
class ResponseModeStore;

// The application side of the owner's voice: choosing it from the tray, confirming the choice by a short spoken
// preview, the preview itself, and the speech side's ownership and drain callbacks. The choice is durable in the
// voice runtime's preference store; a choice that cannot be saved changes nothing, and a voice that is not
// certified here stays chosen but is never previewed (its answers stay text).
//
// Threading: main executor only. The preview is delivered from a job posted to main that holds this object
// weakly, so a click never waits on speech and a preview finishing after teardown does nothing.
class VoiceSelectionApplication {
 public:
  // The status menu's own preview sentence.
  static constexpr std::string_view kMenuPreviewText = "你好，我是 Roridud。";
  static constexpr std::string_view kSaveFailureDetail = "声音设置无法安全保存；原设置保持不变";
  static constexpr std::string_view kNotCertifiedSuffix = "尚未在这台电脑上认证；语义回答将保留为文字";
  static constexpr std::string_view kSwitchedPrefix = "声音已切换为";
  static constexpr std::string_view kPrivacyRefusedDetail = "当前隐私状态不允许声音试听";
  static constexpr std::string_view kPreviewFailedDetail = "当前声音或输出模式不可用，未播放试听";
  static constexpr std::string_view kNoSpeechServiceDetail = "未配置语音服务（tts_url），无法试听";

  // Delivers the preview's text spoken in the profile, as a local response of the preview turn under the permit;
  // `done` runs once, on main, with whether it was delivered.
  using PreviewDelivery = std::function<void(const std::string& text, VoiceProfileID profile, const TurnReference& turn,
                                             PrivacyEffectPermit permit, std::function<void(bool delivered)> done)>;

  // Every function may be empty: that surface does not exist in this process.
  struct Surfaces {
    std::shared_ptr<PrivacyEffectFence> fence;
    // The application's privacy check for an effect with this permit and no turn (sleep, screen lock, secure
    // input).
    std::function<bool(PrivacyEffectPermit)> acceptsPrivacyEffect;
    std::function<void(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed)> updateMenuVoice;
    // The speech coordinator's fixed phrases follow the new voice.
    std::function<void()> voiceSelectionDidChange;
    PreviewDelivery deliverPreview;
    // False when no speech service is configured: nothing can be heard, and the preview says why.
    bool speechServiceConfigured = true;
    std::function<void(std::string_view detail)> showIdle;
    std::function<void(std::string_view detail)> showError;
    // The observer's product events (a voice chosen from the menu, a preview heard); empty outside the observer
    // modes.
    SignedAppObserverV2ProductEvents productEvents;
    // Ownership of the shared voice: regained (held speech may start again) and lost (speech stops and settles).
    std::function<void()> resumeSpeechAfterOwnershipRegained;
    std::function<void()> suspendSpeechForOwnershipLoss;
    // Speech drained: the interface may go back to idle.
    std::function<void()> idleAfterSpeech;
  };

  // `clock` dates the stored choice.
  VoiceSelectionApplication(AppVoiceRuntime& runtime, const ResponseModeStore& modes, const Clock& clock,
                            Executor& main, Surfaces surfaces)
      : runtime_(runtime), modes_(modes), clock_(clock), main_(main), s_(std::move(surfaces)) {}

  // Makes `profile` the owner's voice and, when it is certified here, says so in that voice.
  void selectVoiceProfile(VoiceProfileID profile);
  // Speaks `text` in `profile`, or in the selected voice without one, unless privacy forbids any effect now.
  void previewSelectedVoice(std::string text, std::optional<VoiceProfileID> profile);
  void voiceOwnershipChanged(bool owned);
  void playbackDrained();

 private:
  void refreshMenuVoice(const AppVoiceRuntime::MenuSnapshot& snapshot);
  void previewFinished(VoiceProfileID profile, bool delivered);

  AppVoiceRuntime& runtime_;
  const ResponseModeStore& modes_;
  const Clock& clock_;
  Executor& main_;
  Surfaces s_;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<VoiceSelectionApplication> weakFactory_{this};
};

}  // namespace roridud
