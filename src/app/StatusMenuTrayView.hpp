#pragma once

#include <functional>
#include <memory>
#include <string>

#include "promptreview/personalization/StyleProfileJournal.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "shell/StatusActivityDisplay.hpp"
#include "speech/AppVoiceRuntime.hpp"

class QAction;
class QMenu;

namespace roridud {

class StatusMenuController;
struct StatusMenuItem;

// The tray icon and its menu as the desktop shows them: a Qt view of the status menu's model
// (`StatusMenuController`), mirrored into QMenu entries after every change, which the program exports to the
// panel itself over the dbusmenu interface (with each entry's accessible description, and never waiting on the
// bus). Clicks and openings go back to the model, whose callbacks the application binds. The tooltip repeats the
// activity line.
//
// Threading: main loop only (a Qt view).
class StatusMenuTrayView final : public StatusActivityDisplay {
 public:
  // `quit` ends the application (the menu's quit entry).
  explicit StatusMenuTrayView(std::function<void()> quit = {});
  ~StatusMenuTrayView() override;

  // Puts the icon in the tray. Apart from the constructor, since the tray lives on the session bus, which must
  // have answered first; the launch shows it as soon as the bus has, and composes the dictation behind it.
  void show();
  // Puts only the item on the bus, for a panel's watcher to take; where none does, Qt's own tray icon, a window,
  // waits for `show`. For as soon as Qt's connection to the bus is made: a window then would bring Qt's
  // accessibility bridge up before the program watches the accessibility bus.
  void showItem();

  [[nodiscard]] StatusMenuController& controller();

  void updateActivity(const std::string& title, bool isError) override;
  // What the response surfaces hand over: expired, a sensitive result (viewable, never copyable) or the kept
  // answers, shown as the recent-result section.
  void updateRecentResult(const StatusMenuRecentResultSnapshot& snapshot);
  // The voice section; the preview is offered only while audio is allowed and speech has an output device.
  void updateVoice(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed);
  void updateSpeechOutput(bool available);

  // The window the style profile's item runs modally through.
  [[nodiscard]] StyleProfilePresenting& styleProfileWindow();

  [[nodiscard]] QMenu& menu() const;
  // The entry that shows `item` (created on first use).
  [[nodiscard]] QAction& action(const StatusMenuItem& item) const;
  [[nodiscard]] QAction& voiceAction(VoiceProfileID profile) const;
  [[nodiscard]] QAction& previewVoiceAction() const;
  [[nodiscard]] QAction& styleProfileAction() const;
  [[nodiscard]] QAction& showRecentResultAction() const;
  [[nodiscard]] QAction& copyRecentResultAction() const;
  [[nodiscard]] std::string voiceTitle() const;
  [[nodiscard]] std::string recentResultTitle() const;
  [[nodiscard]] std::string recentResultStatus() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
