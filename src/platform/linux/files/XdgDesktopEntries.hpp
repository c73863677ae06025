#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace roridud {

// What the desktop's application entries (the XDG "*.desktop" files under $XDG_DATA_HOME/applications and each
// $XDG_DATA_DIRS/applications) say of an application a window names: whether it is a web browser, by its
// categories ("WebBrowser") or by the links it opens ("x-scheme-handler/http" or "x-scheme-handler/https"). An
// entry belongs to a name that equals, ignoring letter case, its desktop-file id (its path under "applications"
// with "/" as "-", without ".desktop") or its StartupWMClass. Every entry of that name counts, a hidden one or one
// that an earlier folder's entry of the same id shadows included: a browser is never missed because a user entry
// hid its system one.
//
// The entries are read once and read again only when the folders' list, a folder or an entry file changed (by its
// time or size; every look stats them); at most kMaximumEntries files of at most kMaximumFileBytes are read.
// Threading: an immutable value; `current` may be called from any thread (one process-wide copy under a mutex).
class XdgDesktopEntries {
 public:
  static constexpr std::size_t kMaximumEntries = 20'000;
  static constexpr std::size_t kMaximumFileBytes = 64 * 1024;

  // The entries as the folders hold them now.
  [[nodiscard]] static std::shared_ptr<const XdgDesktopEntries> current();

  // Whether an entry of any of `names` (a window's application identifier, its WM_CLASS class) is a web browser.
  [[nodiscard]] bool declaresWebBrowser(const std::vector<std::string>& names) const;

  // The desktop-file id of the entry that any of `names` (a window's WM_CLASS class and instance) belongs to,
  // the first name that has one deciding; where entries of several folders share a name, the first folder's.
  [[nodiscard]] std::optional<std::string> desktopFileID(const std::vector<std::string>& names) const;

  XdgDesktopEntries(std::set<std::string> browsers, std::map<std::string, std::string> desktopFileIDs)
      : browsers_(std::move(browsers)), desktopFileIDs_(std::move(desktopFileIDs)) {}

 private:
  // The lower-cased ids and window classes of the entries that are web browsers.
  std::set<std::string> browsers_;
  // Every entry's lower-cased id and window class, to its id as written.
  std::map<std::string, std::string> desktopFileIDs_;
};

}  // namespace roridud
