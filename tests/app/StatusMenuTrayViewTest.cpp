// The tray drawn offscreen: its voice section per snapshot and what a click asks for, and the Qt menu as a mirror
// of the status menu model.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/StatusMenuTrayView.hpp"
#include "statusmenu/StatusMenuController.hpp"

namespace roridud {
namespace {

using A = VoiceProfileAvailability;

// Derives the selected fields and the per-voice rows from the same arguments, so they cannot
// disagree. For example, malePrimary with a certified female and a candidate male yields the
// selected name "男声", the selected availability candidate, and the selected flag on the second row
// alone.
AppVoiceRuntime::MenuSnapshot voiceMenu(VoiceProfileID selected, A female, A male, bool healthy = true) {
  AppVoiceRuntime::MenuSnapshot menu;
  menu.selectedID = selected;
  menu.selectedName = selected == VoiceProfileID::femaleOriginal ? "原声女声" : "男声";
  menu.selectedAvailability = selected == VoiceProfileID::femaleOriginal ? female : male;
  menu.persistenceHealthy = healthy;
  menu.profiles = {{VoiceProfileID::femaleOriginal, "原声女声", female, selected == VoiceProfileID::femaleOriginal},
                   {VoiceProfileID::malePrimary, "男声", male, selected == VoiceProfileID::malePrimary}};
  return menu;
}

TEST(StatusMenuVoiceTest, TheSectionFollowsEachSnapshotAndClicksAskForTheVoiceOrThePreview) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "status-menu-voice";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  StatusMenuTrayView menu;
  std::vector<VoiceProfileID> chosen;
  int previews = 0;
  menu.controller().onSelectVoiceProfile = [&chosen](VoiceProfileID profile) { chosen.push_back(profile); };
  menu.controller().onPreviewSelectedVoice = [&previews] { ++previews; };
  // Both references are taken once and reused for every row, so the checks hold only if
  // updateVoice changes the existing actions and does not replace them.
  QAction& female = menu.voiceAction(VoiceProfileID::femaleOriginal);
  QAction& male = menu.voiceAction(VoiceProfileID::malePrimary);

  // Before the store has opened: nothing to preview.
  EXPECT_FALSE(menu.previewVoiceAction().isEnabled());

  // One step of the scenario: the inputs for the two update calls, then what the menu has to show.
  struct Row {
    const char* name;
    AppVoiceRuntime::MenuSnapshot snapshot;
    bool audioAllowed;
    std::string title, maleText;
    bool femaleChecked, maleChecked, maleEnabled, previewEnabled;
    bool speechOutput = true;  // a sound server with an output device runs
  };
  // The preview needs three things together: a selected voice that is certified, an output mode
  // that allows audio, and a working sound output. An unhealthy store alters the title but not the
  // preview. A chosen male voice without certification stays checked although its entry is
  // disabled, and the title then names the female voice as the way back.
  const std::vector<Row> rows = {
      {"built-in catalog", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::unavailable), true,
       "声音 · 原声女声", "男声 · 尚未配置", true, false, false, true},
      {"male chosen, certified", voiceMenu(VoiceProfileID::malePrimary, A::certified, A::certified), true,
       "声音 · 男声", "男声", false, true, true, true},
      {"male chosen, not certified here", voiceMenu(VoiceProfileID::malePrimary, A::certified, A::candidate), true,
       "声音 · 男声 · 待认证 · 回答不朗读，选原声女声恢复", "男声 · 待认证", false, true, false, false},
      {"male chosen, no catalog names it", voiceMenu(VoiceProfileID::malePrimary, A::certified, A::unavailable), true,
       "声音 · 男声 · 不可用 · 回答不朗读，选原声女声恢复", "男声 · 尚未配置", false, true, false, false},
      {"silent mode", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), false,
       "声音 · 原声女声", "男声", true, false, true, false},
      {"choice not durable", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified, false), true,
       "声音 · 原声女声 · 设置存储异常", "男声", true, false, true, true},
      {"no sound output", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), true,
       "声音 · 原声女声", "男声", true, false, true, false, false},
      {"the output back", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), true,
       "声音 · 原声女声", "男声", true, false, true, true},
  };
  // The rows share one menu and run in order, so each starts from the state the previous one left.
  // That is what lets the last row show recovery after "no sound output".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both inputs are in place before the checks, since the preview entry depends on the output
    // state as well as on the snapshot.
    menu.updateSpeechOutput(row.speechOutput);
    menu.updateVoice(row.snapshot, row.audioAllowed);
    EXPECT_EQ(menu.voiceTitle(), row.title);
    EXPECT_EQ(male.text().toStdString(), row.maleText);
    EXPECT_EQ(female.isChecked(), row.femaleChecked);
    EXPECT_EQ(male.isChecked(), row.maleChecked);
    EXPECT_EQ(male.isEnabled(), row.maleEnabled);
    EXPECT_EQ(menu.previewVoiceAction().isEnabled(), row.previewEnabled);
  }

  // The female voice is in force and the male one is certified, so the male entry and the preview
  // are both enabled for the clicks below.
  menu.updateVoice(voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), true);
  male.trigger();
  menu.previewVoiceAction().trigger();
  // An exact match also shows that none of the snapshot updates above called back: setting a check
  // mark from a snapshot must not pass for a user's choice.
  EXPECT_EQ(chosen, std::vector<VoiceProfileID>{VoiceProfileID::malePrimary});
  EXPECT_EQ(previews, 1);
  // A choice the runtime could not keep: the next snapshot puts the check back on the voice in force.
  menu.updateVoice(voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified, false), true);
  // The male click may have moved the check mark. The snapshot still names the female voice, and
  // the snapshot decides.
  EXPECT_TRUE(female.isChecked());
  EXPECT_FALSE(male.isChecked());
}

// The Qt menu the tray exports is the model's tree, entry for entry, after every update, and dropped dynamic
// entries leave no Qt entry behind.
TEST(StatusMenuVoiceTest, TheQtMenuMirrorsTheModelThroughUpdates) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "status-menu-mirror";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  int quits = 0;
  StatusMenuTrayView view([&quits] { ++quits; });
  StatusMenuController& model = view.controller();

  // Held in a std::function because the lambda calls itself for submenus, which a plain auto
  // lambda cannot do by its own name.
  const std::function<void(const QMenu&, int, std::string&)> dumpQt = [&](const QMenu& menu, int depth,
                                                                          std::string& out) {
    for (QAction* action : menu.actions()) {
      // Two spaces per level, so an entry two submenus deep starts after four. The layout has to
      // equal the model's dump, because the two are compared as whole strings.
      out.append(static_cast<std::size_t>(depth) * 2, ' ');
      if (action->isSeparator()) {
        out += "---\n";
        continue;
      }
      if (action->isChecked()) out += "[x] ";
      // Qt reads a single ampersand in an action's text as a mnemonic mark, so a literal one is
      // stored doubled. Undoing that turns "A && B" back into "A & B", as the model spells it.
      out += action->text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
      if (!action->isEnabled()) out += " (off)";
      out += '\n';
      // A submenu is written directly below its parent entry, one level deeper.
      if (action->menu() != nullptr) dumpQt(*action->menu(), depth + 1, out);
    }
  };
  // The model's dump without symbols and key equivalents, which the Qt entries do not carry as text.
  const auto modelText = [&] {
    std::string text = model.dump();
    for (const char* open : {" {", " <"}) {
      // Erases from the space before the opening mark through the closing one, then searches
      // again. In "X {ab}" the mark is found at 1 and the brace closes at 5, so five characters go
      // and "X" remains.
      for (auto at = text.find(open); at != std::string::npos; at = text.find(open)) {
        text.erase(at, text.find(open[1] == '{' ? '}' : '>', at) - at + 1);
      }
    }
    return text;
  };
  const auto qtText = [&] {
    std::string text;
    dumpQt(view.menu(), 0, text);
    return text;
  };
  // The trees have to agree before the first update too, which covers the menu as constructed.
  EXPECT_EQ(qtText(), modelText());

  model.updateHealth(StatusMenuHealthSnapshot{{{"Gateway", "已连接", StatusMenuHealthLevel::ready},
                                               {"精确会话", "检查中", StatusMenuHealthLevel::inactive}}});
  StatusMenuRecentResultView recent = StatusMenuRecentResultView::withState(StatusMenuRecentResultState::available);
  // The ampersand is deliberate: it makes the comparison below depend on the escaping.
  recent.summary = "A & B";
  recent.entries = {{"r1", false, Date{}, "一"}, {"r2", true, Date{}, "二"}};
  model.updateRecentResult(recent);
  model.updateResponseMode(ResponseMode::silent, true);
  EXPECT_EQ(qtText(), modelText());
  // Equality alone would also hold if both sides had lost the summary, so its presence is checked
  // separately.
  EXPECT_NE(qtText().find("安全摘要 · A & B"), std::string::npos);

  std::vector<std::string> copied;
  model.onCopyRecentResultEntry = [&copied](const std::string& id) { copied.push_back(id); };
  // The last item under the recent-result root is the newest dynamic entry, "r2". view.action()
  // finds the Qt action that stands for a model item, and the second action of its submenu is the
  // one that copies.
  QAction& entry = view.action(*model.items.recentResultRoot->submenu->items.back());
  // The next line dereferences the submenu, so the test must end here if there is none.
  ASSERT_NE(entry.menu(), nullptr);
  entry.menu()->actions().at(1)->trigger();
  EXPECT_EQ(copied, std::vector<std::string>{"r2"});

  // The expired state and the empty health snapshot carry no entries, so the rows added above have
  // to disappear from both trees.
  model.updateRecentResult(StatusMenuRecentResultView::withState(StatusMenuRecentResultState::expired));
  model.updateHealth(StatusMenuHealthSnapshot{});
  EXPECT_EQ(qtText(), modelText());

  // Opening the tray's menu asks for a refresh; the quit entry ends the application.
  int opened = 0;
  model.onWillOpen = [&opened] { ++opened; };
  // The signal is emitted by hand, which runs the connected handler without popping up a menu.
  emit view.menu().aboutToShow();
  EXPECT_EQ(opened, 1);
  view.action(*model.items.quit).trigger();
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace roridud
