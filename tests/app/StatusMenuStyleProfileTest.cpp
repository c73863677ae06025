// The tray's style-profile item, drawn offscreen: it opens the profile window over the owner's journal, and the
// window's choice acts on the stored profile.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <string>
#include <vector>

#include "app/StatusMenuTrayView.hpp"
#include "statusmenu/StatusMenuController.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "promptreview/personalization/StyleProfileJournal.hpp"
#include "promptreview_personalization/PersonalizationFixtures.hpp"

namespace roridud {
namespace {

TEST(StatusMenuStyleProfileTest, TheItemOpensTheProfileWindowWhoseClearEmptiesTheStoredProfile) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable has to be set
  // before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "status-menu-style-profile";
  // QApplication keeps references to argc and argv, so both are locals that outlive it.
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ManualExecutor main;
  ManualClock clock{Date{800'000'000}};
  // One storage object serves the journal under test and the second journal opened at the end, so
  // the final check reads what was stored and not what the first journal remembers.
  auto storage = std::make_shared<personalization_test::MemoryJournalStorage>();
  std::vector<std::string> states;
  auto profiles = StyleProfileJournal::make(StyleProfileJournal::Dependencies{
      .main = main,
      .clock = clock,
      .syntheticQAActive = [] { return false; },
      .openJournal = [&] { return std::make_shared<TurnJournal>(OwnerID("owner-1"), storage, clock); },
      .gatewayConfig = [] { return std::optional<GatewayClientConfig>(); },
      .allowsRemotePersonalContextEgress = [] { return false; },
      .http = nullptr,
      .appNameAtStart = [] { return std::string("editor"); },
      .setState = [&](AppState, const std::string& detail) { states.push_back(detail); },
      .log = [](std::string_view) {}});
  ASSERT_TRUE(profiles->journal()->commitDistilled(TurnJournalDistillationBatch{},
                                                   StyleProfilePayload{"- 先写结论", clock.wallNow(), 30}));

  StatusMenuTrayView menu;
  menu.controller().onShowStyleProfile = [&] { profiles->showStyleProfile(menu.styleProfileWindow()); };
  EXPECT_EQ(menu.styleProfileAction().text().toStdString(), "查看风格画像…");

  // While the window runs modally, note what it shows and choose "清空画像".
  std::vector<std::string> shown;
  // trigger() does not return while the modal window is up. A timer still fires inside the
  // window's own event loop, which lets the test look at the window and press a button there.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box->objectName() != QStringLiteral("roridud.style-profile")) return;
    // The push order fixes the indexes checked below: the text is 0, the three buttons are 1 to 3
    // and the informative text is 4.
    shown.push_back(box->text().toStdString());
    for (QAbstractButton* button : box->buttons()) shown.push_back(button->text().toStdString());
    shown.push_back(box->informativeText().toStdString());
    // Clicking waits for a second loop, after everything has been recorded, because the click ends
    // the window.
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == QStringLiteral("清空画像")) button->click();
    }
  });
  poll.start(10);
  menu.styleProfileAction().trigger();
  poll.stop();

  // A second recorded tick would make ten entries. The assertion also guards the indexing that
  // follows.
  ASSERT_EQ(shown.size(), 5u) << "the window was shown once";
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 4),
            (std::vector<std::string>{"Roridud 风格画像", "Close", "重新蒸馏", "清空画像"}));
  EXPECT_NE(shown[4].find("- 先写结论"), std::string::npos) << shown[4];
  EXPECT_EQ(states, std::vector<std::string>{"风格画像已清空"});
  const auto stored = TurnJournal(OwnerID("owner-1"), storage, clock).styleProfile();
  // A missing profile and one with empty markdown both count as cleared.
  EXPECT_TRUE(!stored || stored->markdown.empty());
}

}  // namespace
}  // namespace roridud
