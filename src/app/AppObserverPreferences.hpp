#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "qa/SignedAppObserverV2DurablePreference.hpp"
#include "speech/AppVoiceRuntime.hpp"

namespace roridud {

class ResponseModeStore;
struct ResponseModeSnapshot;

// The owner's two durable preferences as the observer's preference journal reads and restores them: the response
// mode of the response-mode store ("auto", "silent", "fullySilent") and the owner's voice profile of the voice
// runtime ("male.primary", "female.original"). Either store may be absent; its preference then reads as nothing
// and restores as false.
// Threading: main executor only.
class AppObserverPreferences {
 public:
  struct Stores {
    ResponseModeStore* responseModes = nullptr;
    AppVoiceRuntime* voices = nullptr;
    // Applies a committed response mode to the application (its speech, projections and menu).
    std::function<void(const ResponseModeSnapshot&)> applyCommittedMode;
    // The speech coordinator's fixed phrases follow a new owner voice.
    std::function<void()> voiceSelectionDidChange;
    // The tray's voice line, with whether audio is allowed (only in the automatic mode).
    std::function<void(const AppVoiceRuntime::MenuSnapshot&, bool audioAllowed)> updateMenuVoice;
    std::function<Date()> now;
  };

  explicit AppObserverPreferences(Stores stores) : stores_(std::move(stores)) {}

  [[nodiscard]] std::optional<std::string> value(SignedAppObserverV2DurablePreference preference) const;
  // True when the value is now in force.
  bool restore(SignedAppObserverV2DurablePreference preference, const std::string& value);

  // The journal's directory: "Recovery" in the application's data folder.
  [[nodiscard]] static std::filesystem::path recoveryDirectory();
  // Restores what a killed observer run left journaled; the line to log when something was restored ("已恢复上一次
  // QA campaign 未能还原的本机偏好：" and the restored preferences' names joined by ","), nothing otherwise.
  [[nodiscard]] std::optional<std::string> recoverAtLaunch(const std::filesystem::path& directory, Date now);

 private:
  Stores stores_;
};

}  // namespace roridud
