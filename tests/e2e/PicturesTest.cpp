// The pictures README.md shows, taken from the real `roridud` program on the road desktop and checked for what
// they must show: the tray menu, open under the program's icon in a panel's tray, and the Agent Island reviewing a
// spoken task. With RORIDUD_SCREENSHOTS_DIR set (scripts/screenshots) they are also written there; otherwise into
// the test's own folder.
//
// The panel is trayer, an XEmbed tray: with no status notifier host on the session bus, Qt docks the icon there
// and draws the menu itself, as it does on such a desktop; a status notifier panel would draw the same entries
// from the menu the program exports (ProgramRoadsTest reads it so).

#include <signal.h>

#include <QColor>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CodingAgentRoad.hpp"
#include "ProgramRoad.hpp"
#include "ScreenPicture.hpp"

namespace roridud::e2e {
namespace {

using namespace std::chrono_literals;

// The program's tray icon: a microphone in this grey (app/StatusMenuTrayView.cpp).
const QColor kIconGrey(0x3a, 0x3a, 0x3c);
// The island's silhouette and the blue of its Send (island/view/AgentIslandTheme.cpp).
const QColor kSilhouette = QColor::fromRgbF(0.02F, 0.027F, 0.047F);
const QColor kActiveBlue = QColor::fromRgbF(0.306F, 0.553F, 1.0F);

bool light(QColor colour) { return colour.lightness() > 200; }
bool dark(QColor colour) { return colour.lightness() < 100; }

// `inner` in the coordinates of a picture taken of `outer`.
ScreenArea within(const ScreenArea& outer, const ScreenArea& inner) {
  return {inner.x - outer.x, inner.y - outer.y, inner.width, inner.height};
}

// The picture of `area` written as `name` and read back from its file, which must be more than a blank image's
// few hundred bytes.
QImage keep(ScreenReader& screen, const ScreenArea& area, const std::string& name, const fs::path& scratch) {
  const QImage settled = screen.settledPicture(area);
  EXPECT_FALSE(settled.isNull()) << "the X server gave no picture of the screen";
  const fs::path file = writePicture(settled, name, scratch);
  EXPECT_FALSE(file.empty()) << name << " could not be written";
  if (file.empty()) return {};
  EXPECT_GT(fs::file_size(file), 6'000U) << file;
  return QImage(QString::fromStdString(file.string()));
}

class TrayMenuPictureTest : public ProgramRoadsTest {
 protected:
  void TearDown() override {
    // The panel outlives the program in its tray.
    ProgramRoadsTest::TearDown();
    if (panel_) {
      panel_->signal(SIGTERM);
      (void)panel_->waitForExit(testing::processBudget);
    }
  }

  std::unique_ptr<testing::ChildProgram> panel_;
};

TEST_F(TrayMenuPictureTest, TheMenuOpenedFromTheIconInAPanelShowsTheProgramsSectionsUnderIt) {
  ScreenReader screen(desktop().display());
  ASSERT_TRUE(screen.connected());
  panel_ = std::make_unique<testing::ChildProgram>(
      std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "28", "--SetDockType", "true", "--transparent", "false"},
      desktop().programEnvironment(home_.path(), runtime_.path()));
  const auto isPanel = [&](xcb_window_t window, const ScreenArea&) {
    return screen.property(window, "WM_CLASS") == std::string("panel\0trayer\0", 13);
  };
  std::optional<ScreenReader::Found> panel;
  ASSERT_TRUE(eventually([&] { return (panel = screen.findWindow(isPanel)).has_value(); }))
      << "the panel never showed: " << panel_->errorOutput();

  // The menu as a user meets it after a first dictation: one tap-speak-tap, its final written into the editor. A
  // press is taken only once the program's store has opened (ProgramRoadsTest presses again until then), and its
  // start has settled by the time the final is written. (AT-SPI cannot say what the menu shows: Qt leaves popups
  // out of an application's accessible tree.)
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const pid_t pid = program_->pid();
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));
  ASSERT_TRUE(program_->waitForLine("已上屏 ", testing::processBudget)) << programLog();

  // The icon docked in the panel and drawn there, where the panel has settled with it.
  std::optional<ScreenReader::Found> icon;
  ASSERT_TRUE(eventually([&] {
    icon = screen.findWindow([&](xcb_window_t window, const ScreenArea&) { return screen.ownedBy(window, pid); },
                             panel->window);
    return icon && shareOfPixels(screen.picture(icon->area), [](QColor c) { return near(c, kIconGrey); }) > 0.05;
  })) << "the icon never showed in the panel\n" << programLog();
  // The menu is the popup of the program's that the click opens (it has others: the indicators, the pill).
  const auto popups = [&] {
    std::set<xcb_window_t> windows;
    for (const auto& found : screen.findWindows([&](xcb_window_t window, const ScreenArea&) {
           return screen.unmanagedTopLevel(window) && screen.ownedBy(window, pid);
         })) {
      windows.insert(found.window);
    }
    return windows;
  };
  const std::set<xcb_window_t> before = popups();
  // Clicked near its lower edge: Qt opens the menu at the pointer, and the icon stays in sight above it.
  ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), icon->area.x + icon->area.width / 2,
                               icon->area.y + icon->area.height - 3, 3));
  std::optional<ScreenReader::Found> menu;
  ASSERT_TRUE(eventually([&] {
    menu = screen.findWindow([&](xcb_window_t window, const ScreenArea& area) {
      // Taller than a tooltip: the menu has ten entries.
      return !before.contains(window) && area.height > 150 && screen.unmanagedTopLevel(window) &&
             screen.ownedBy(window, pid);
    });
    return menu.has_value();
  })) << "the menu never opened\n" << programLog();
  // Mapped is not drawn: on a busy machine two pictures of the menu's blank window can agree before its entries are
  // painted, so the picture is taken once the menu shows its light ground.
  ASSERT_TRUE(eventually([&] { return shareOfPixels(screen.picture(menu->area), light) > 0.6; }))
      << "the menu's window was never drawn\n" << programLog();
  panel = screen.findWindow(isPanel);
  ASSERT_TRUE(panel);

  const ScreenArea area = screen.clipped(menu->area.joined(panel->area).grown(8));
  const QImage picture = keep(screen, area, "tray-menu.png", gatewayFiles_.path());
  ASSERT_EQ(picture.size(), QSize(area.width, area.height));
  // The menu's light ground with its entries' dark text on it, and the icon's microphone in the panel.
  const ScreenArea menuArea = within(area, menu->area);
  EXPECT_GT(shareOfPixels(picture, light, menuArea), 0.6);
  EXPECT_GT(shareOfPixels(picture, dark, menuArea), 0.01);
  EXPECT_GT(shareOfPixels(picture, [](QColor c) { return near(c, kIconGrey); }, within(area, icon->area)), 0.05);
}

class IslandPictureTest : public CodingAgentRoadTest {};

TEST_F(IslandPictureTest, TheIslandReviewingASpokenTaskShowsTheDraftAndItsButtonsAndAQuitDoesNotWaitForItsEnrichment) {
  ASSERT_NO_FATAL_FAILURE(prepareAgents("[]"));
  const std::string spoken = "让 codex 在 roridud-demo 里加一个 README";
  const json::Value task{{"kind", "task"}, {"draft", "在 roridud-demo 里加一个 README"}, {"target", "codex"}};
  json::Value scenario =
      gatewayScenario(transcriptFinal(spoken, 0.93), json::Value{{"scripts", {{spoken, task}}}});
  // The draft's enrichment is answered only once a file nobody writes exists: it is still out when the program
  // is ended, as the picture shows it.
  scenario["concurrent"] = true;
  scenario["http_routes"]["/v1/enrich"] =
      json::Value{{"after_file", (gatewayFiles_.path() / "never").string()}, {"json", {{"enriched", "README"}}}};
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(sayTask(*gateway));
  const testing::AtspiObject send = awaitIdentified("roridud.prompt-preview.send");
  ASSERT_TRUE(send) << programLog();
  ASSERT_TRUE(eventually([&] { return showing(send); }, {.every = 100ms})) << programLog();
  ASSERT_TRUE(eventually([&] { return count(*gateway, "http", "/v1/enrich") == 1; })) << programLog();
  ASSERT_TRUE(shows("ENRICHING")) << programLog();

  ScreenReader screen(desktop().display());
  ASSERT_TRUE(screen.connected());
  const pid_t pid = program_->pid();
  std::optional<ScreenReader::Found> island;
  ASSERT_TRUE(eventually([&] {
    island = screen.findWindow([&](xcb_window_t window, const ScreenArea&) {
      return screen.ownedBy(window, pid) && screen.property(window, "_NET_WM_NAME") == "Roridud Agent Island";
    });
    return island.has_value();
  })) << "the island's window is not on the screen\n" << programLog();

  const ScreenArea area = screen.clipped(island->area);
  const QImage picture = keep(screen, area, "island.png", gatewayFiles_.path());
  ASSERT_EQ(picture.size(), QSize(area.width, area.height));
  // The dark silhouette with the review's light text on it, and Send's blue.
  EXPECT_GT(shareOfPixels(picture, [](QColor c) { return near(c, kSilhouette, 8); }), 0.3);
  EXPECT_GT(shareOfPixels(picture, light), 0.005);
  EXPECT_GT(shareOfPixels(picture, [](QColor c) { return near(c, kActiveBlue, 24); }), 0.01);

  // The desktop session ends while the review still waits on its enrichment: the quit does not wait for it.
  ASSERT_TRUE(showsNow("ENRICHING")) << programLog();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
}

}  // namespace
}  // namespace roridud::e2e
