/*
 * Reads and writes the owner's two durable preferences by their text names, so that the observer's
 * journal can bring them back without knowing the stores. recoverAtLaunch hands value and restore
 * to the guard as callbacks. A restore commits to the store first, then lets the rest of the
 * application follow.
 */
#include "app/AppObserverPreferences.hpp"

#include "base/AppPaths.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "speech/AppVoiceRuntime.hpp"

namespace roridud {

using ObserverPreference = SignedAppObserverV2DurablePreference;

std::optional<std::string> AppObserverPreferences::value(ObserverPreference preference) const {
  if (preference == ObserverPreference::responseMode) {
    if (stores_.responseModes == nullptr) return std::nullopt;
    return std::string(rawValue(stores_.responseModes->snapshot().mode));
  }
  if (stores_.voices == nullptr) return std::nullopt;
  // Anything other than malePrimary reads as "female.original", the same two-way reading the voice
  // journey journals.
  return stores_.voices->menuSnapshot().selectedID == VoiceProfileID::malePrimary ? "male.primary" : "female.original";
}

bool AppObserverPreferences::restore(ObserverPreference preference, const std::string& value) {
  if (preference == ObserverPreference::responseMode) {
    // An unknown name gives no mode and fails here, before the store is touched.
    const auto mode = fromRawValue<ResponseMode>(value);
    if (!mode || stores_.responseModes == nullptr) return false;
    ResponseModeSnapshot committed;
    try {
      committed = stores_.responseModes->set(*mode);
    } catch (const std::exception&) {
      return false;
    }
    // Runs only after the store accepted the mode; when set throws, the application keeps the mode
    // it had.
    if (stores_.applyCommittedMode) stores_.applyCommittedMode(committed);
    return committed.mode == *mode;
  }
  const auto profile = fromRawValue<VoiceProfileID>(value);
  if (!profile || stores_.voices == nullptr) return false;
  try {
    // A save that fails turns the runtime's health flag false for good.
    (void)stores_.voices->selectOwnerProfile(*profile, stores_.now ? stores_.now() : Date{});
  } catch (const std::exception&) {
    return false;
  }
  if (stores_.voiceSelectionDidChange) stores_.voiceSelectionDidChange();
  if (stores_.updateMenuVoice) {
    // Without a mode store the menu is told that audio is not allowed.
    const bool automatic =
        stores_.responseModes != nullptr && stores_.responseModes->snapshot().mode == ResponseMode::automatic;
    stores_.updateMenuVoice(stores_.voices->menuSnapshot(), automatic);
  }
  // Read back from the runtime, so a selection that did not take hold answers false even when
  // nothing was thrown.
  return stores_.voices->menuSnapshot().selectedID == *profile;
}

std::filesystem::path AppObserverPreferences::recoveryDirectory() { return AppPaths::applicationSupport() / "Recovery"; }

std::optional<std::string> AppObserverPreferences::recoverAtLaunch(const std::filesystem::path& directory, Date now) {
  const auto recovery = SignedAppObserverV2DurablePreferenceGuard::recoverAtLaunch(
      directory, now, [this](ObserverPreference p) { return value(p); },
      [this](ObserverPreference p, const std::string& v) { return restore(p, v); });
  // No journal and a journal that restored nothing both give no line.
  if (!recovery || recovery->restored.empty()) return std::nullopt;
  std::string line = "已恢复上一次 QA campaign 未能还原的本机偏好：";
  // The comma goes before each name but the first, so two names read "a,b" and one stands alone.
  for (std::size_t i = 0; i < recovery->restored.size(); ++i) {
    if (i > 0) line += ",";
    line += rawValue(recovery->restored[i]);
  }
  return line;
}

}  // namespace roridud
