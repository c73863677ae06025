#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/files/XdgDesktopEntries.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << contents;
}

// The browsers Linux users run besides the well-known ones, each found the way its entry says it: by category, by
// the links it opens, by the window class it declares, in a subfolder, or only in a system folder that a user's
// hidden entry shadows; and applications that open web pages' files without being browsers.
TEST(XdgDesktopEntriesTest, ABrowserIsKnownByItsCategoryOrTheLinksItOpens) {
  testing::TemporaryDirectory home;
  testing::TemporaryDirectory system;
  testing::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", home.path().string());
  environment.set("XDG_DATA_DIRS", system.path().string() + ":relative/ignored");
  const fs::path user = home.path() / "applications";
  const fs::path shared = system.path() / "applications";
  write(shared / "waterfox.desktop", "[Desktop Entry]\nName=Waterfox\nCategories=Network;WebBrowser;\n");
  write(shared / "floorp.desktop", "[Desktop Entry]\nName=Floorp\nMimeType=text/html;x-scheme-handler/https;\n");
  write(shared / "palemoon.desktop",
        "[Desktop Entry]\nName=Pale Moon\nStartupWMClass=Pale moon\nCategories=Network;WebBrowser;\n");
  write(shared / "org" / "midori_browser.Midori.desktop", "[Desktop Entry]\nCategories=GTK;Network;WebBrowser;\n");
  write(shared / "librewolf.desktop", "[Desktop Entry]\nCategories=Network;WebBrowser;\n");
  write(user / "librewolf.desktop", "[Desktop Entry]\nHidden=true\n");
  write(shared / "mousepad.desktop", "[Desktop Entry]\nCategories=Utility;TextEditor;\nMimeType=text/plain;text/html;\n");
  // Only the application's own group counts, not an action's.
  write(shared / "notes.desktop",
        "[Desktop Entry]\nCategories=Office;\n[Desktop Action Open]\nCategories=WebBrowser;\n");

  struct Case {
    std::vector<std::string> names;
    bool browser;
  };
  const Case cases[] = {
      {{"Waterfox"}, true},
      {{"floorp"}, true},
      {{"pale-moon-identifier", "Pale moon"}, true},
      {{"org-midori_browser.Midori"}, true},
      {{"librewolf"}, true},
      {{"mousepad"}, false},
      {{"notes"}, false},
      {{"unknown-app"}, false},
  };
  const auto entries = XdgDesktopEntries::current();
  for (const Case& c : cases) EXPECT_EQ(entries->declaresWebBrowser(c.names), c.browser) << c.names.back();

  // A browser installed while the program runs is known at the next look.
  write(shared / "newbrowser.desktop", "[Desktop Entry]\nCategories=Network;WebBrowser;\n");
  EXPECT_TRUE(XdgDesktopEntries::current()->declaresWebBrowser({"newbrowser"}));
}

// The desktop-file id of a window's WM_CLASS: by the entry's own id or by the class it declares, ignoring case;
// where two folders hold an entry of one name, the first folder's is the one, as XDG has it.
TEST(XdgDesktopEntriesTest, AWindowClassIsKnownByTheDesktopFileThatClaimsIt) {
  testing::TemporaryDirectory home;
  testing::TemporaryDirectory system;
  testing::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", home.path().string());
  environment.set("XDG_DATA_DIRS", system.path().string());
  write(system.path() / "applications" / "chromium.desktop", "[Desktop Entry]\nStartupWMClass=chromium\n");
  write(system.path() / "applications" / "org" / "xfce.mousepad.desktop", "[Desktop Entry]\n");
  write(system.path() / "applications" / "editor.desktop", "[Desktop Entry]\nStartupWMClass=Shared\n");
  write(home.path() / "applications" / "mine.desktop", "[Desktop Entry]\nStartupWMClass=shared\n");
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{"Chromium", "chromium"}, "chromium"},
      {{"ORG-XFCE.MOUSEPAD"}, "org-xfce.mousepad"},
      {{"Shared"}, "mine"},
      {{"Roridud-text-fixture", "roridud-text-fixture"}, std::nullopt},
      {{"", "chromium"}, "chromium"},
  };
  const auto entries = XdgDesktopEntries::current();
  for (const Case& c : cases) EXPECT_EQ(entries->desktopFileID(c.names), c.id) << c.names.front();
}

}  // namespace
}  // namespace roridud
