#pragma once

#include <functional>
#include <memory>

class QIcon;
class QMenu;
class QString;

namespace roridud {

// The tray item and its menu on the session bus, as a desktop panel reads them: a StatusNotifierItem whose menu is
// the given Qt menu, exported over com.canonical.dbusmenu with each entry's accessible description (what a screen
// reader says of the entry), which Qt's own export of a tray menu leaves out. Every call it makes on the bus is
// asynchronous with a bounded timeout and nothing ever waits for an answer: a bus that stops answering holds up
// neither the loop nor the quit. Entries keep their ids while they stay in the menu, so a click the panel sends
// for a layout it showed reaches its entry even after other rows came or went.
//
// Threading: main loop only; the session bus must have answered before `show`.
class StatusNotifierExport {
 public:
  // The QAction property an entry's accessible description is read from (a string; none: the panel reads the label).
  static constexpr const char* kAccessibleDescriptionProperty = "roridudAccessibleDescription";

  // `watched`: whether a status notifier watcher (a panel that reads items) took the item, each time one answered
  // or was found missing.
  explicit StatusNotifierExport(QMenu& menu, const QIcon& icon, std::function<void(bool watched)> watched = {});
  ~StatusNotifierExport();
  StatusNotifierExport(const StatusNotifierExport&) = delete;
  StatusNotifierExport& operator=(const StatusNotifierExport&) = delete;

  // Puts the item and its menu on the bus and registers it with the panel's watcher, again whenever a watcher
  // appears (a panel restarted). Whether the bus took them is not waited for.
  void show();
  // The menu's entries changed: tells the panel what changed since the last time.
  void menuChanged();
  void setToolTip(const QString& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
