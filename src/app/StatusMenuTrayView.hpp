#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "promptreview/personalization/StyleProfileJournal.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "shell/StatusActivityDisplay.hpp"
#include "speech/AppVoiceRuntime.hpp"

class QAction;

namespace roridud {

// The tray icon and its menu: the activity line, the recent-result section through which the user reopens the
// latest answer on the result slip (automatic slips never show again by themselves), and the voice section where
// the owner's voice is chosen and previewed, and the item that opens the writing-style profile. The icon turns red while the line reports an error, and the tooltip
// repeats the line.
//
// Threading: main loop only (a Qt view).
class StatusMenuTrayView final : public StatusActivityDisplay {
 public:
  StatusMenuTrayView();
  ~StatusMenuTrayView() override;

  // Puts the icon in the tray, with the activity given so far. Apart from the constructor, since Qt's tray asks
  // the session bus for a status notifier host as it is made, and the launch shows it once the dictation is
  // composed.
  void show();

  void updateActivity(const std::string& title, bool isError) override;

  // Title, status line and which actions are enabled follow the snapshot's state: show for a sensitive result or
  // a kept answer, copy only for a kept answer.
  void updateRecentResult(const StatusMenuRecentResultSnapshot& snapshot);
  // The show action asks for the newest kept answer by its id, or, for a sensitive result, for none.
  std::function<void(const std::optional<std::string>& responseID)> onShowRecentResult;
  std::function<void(const std::string& responseID)> onCopyRecentResult;

  // The voice section: the chosen voice, one checkable entry per voice (one that is not configured here cannot
  // be chosen; one not certified here is marked), the preview (only while audio is allowed and the chosen voice
  // is certified) and a line when the choice cannot be kept or audio is off.
  void updateVoice(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed);
  // Whether speech has an output device (a sound server runs): without one the section says that answers are
  // shown, not spoken, and the preview is off.
  void updateSpeechOutput(bool available);
  std::function<void(VoiceProfileID)> onSelectVoice;
  std::function<void()> onPreviewVoice;

  [[nodiscard]] QAction& voiceAction(VoiceProfileID profile) const;
  [[nodiscard]] QAction& previewVoiceAction() const;
  [[nodiscard]] std::string voiceTitle() const;
  [[nodiscard]] std::string voiceStatus() const;

  // The style profile's item: the window it runs modally through is the menu's own.
  std::function<void(StyleProfilePresenting&)> onShowStyleProfile;
  [[nodiscard]] QAction& styleProfileAction() const;

  [[nodiscard]] QAction& showRecentResultAction() const;
  [[nodiscard]] QAction& copyRecentResultAction() const;
  [[nodiscard]] std::string recentResultTitle() const;
  [[nodiscard]] std::string recentResultStatus() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
