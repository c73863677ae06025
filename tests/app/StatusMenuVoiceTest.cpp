// The tray's voice section, drawn offscreen: what each voice snapshot shows and what a click asks for.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>

#include <optional>
#include <string>
#include <vector>

#include "app/StatusMenuTrayView.hpp"

namespace roridud {
namespace {

using A = VoiceProfileAvailability;

// Both voices are listed whatever their availability, and exactly the row matching the selected ID
// carries the selected flag, so a snapshot never names one voice and marks another.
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

// Walks one menu through its life: first without a snapshot, then through the table of snapshots,
// and finally through clicks, which must reach the callbacks without deciding the check mark
// themselves.
TEST(StatusMenuVoiceTest, TheSectionFollowsEachSnapshotAndClicksAskForTheVoiceOrThePreview) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "status-menu-voice";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  StatusMenuTrayView menu;
  std::vector<VoiceProfileID> chosen;
  int previews = 0;
  menu.onSelectVoice = [&chosen](VoiceProfileID profile) { chosen.push_back(profile); };
  menu.onPreviewVoice = [&previews] { ++previews; };
  QAction& female = menu.voiceAction(VoiceProfileID::femaleOriginal);
  QAction& male = menu.voiceAction(VoiceProfileID::malePrimary);

  // Before the store has opened: no voices, no preview, and no claim about the choice.
  EXPECT_EQ(menu.voiceTitle(), "声音");
  EXPECT_EQ(menu.voiceStatus(), "");
  // The three conditions are joined with "or", so the expectation holds only when all of them are
  // false.
  EXPECT_FALSE(female.isVisible() || male.isVisible() || menu.previewVoiceAction().isEnabled());
  // The output is known before the voices: the section says so already.
  menu.updateSpeechOutput(false);
  // The message needs no voice snapshot: updateVoice has not been called yet.
  EXPECT_EQ(menu.voiceStatus(), "没有可用的声音输出；回答只显示，不朗读");

  // Title and status are separate expectations: the title names the voice, and the status line
  // says why answers may stay unspoken or the choice may not last.
  struct Row {
    const char* name;
    AppVoiceRuntime::MenuSnapshot snapshot;
    bool audioAllowed;
    std::string title, status, maleText;
    bool femaleChecked, maleChecked, maleEnabled, previewEnabled;
    bool speechOutput = true;  // a sound server with an output device runs
  };
  // The status is empty unless audio is off, the output is missing or the choice cannot be saved.
  // A chosen male voice that is only a candidate adds nothing to the status: its own entry says
  // so, stays checked and enabled, and just the preview is refused.
  const std::vector<Row> rows = {
      {"built-in catalog", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::unavailable), true,
       "声音 · 原声女声", "", "男声 · 尚未配置", true, false, false, true},
      {"male chosen, certified", voiceMenu(VoiceProfileID::malePrimary, A::certified, A::certified), true,
       "声音 · 男声", "", "男声", false, true, true, true},
      {"male chosen, not certified here", voiceMenu(VoiceProfileID::malePrimary, A::certified, A::candidate), true,
       "声音 · 男声", "", "男声 · 待认证", false, true, true, false},
      {"silent mode", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), false,
       "声音 · 原声女声", "当前输出模式不播放声音", "男声", true, false, true, false},
      {"choice not durable", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified, false), true,
       "声音 · 原声女声", "声音设置无法保存，仅本次运行有效", "男声", true, false, true, true},
      {"no sound output", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), true,
       "声音 · 原声女声", "没有可用的声音输出；回答只显示，不朗读", "男声", true, false, true, false, false},
      {"the output back", voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), true,
       "声音 · 原声女声", "", "男声", true, false, true, true},
  };
  // The menu is not rebuilt between rows, so a status left over from an earlier row would show up
  // as a mismatch. The last row relies on this: the missing-output message has to vanish.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for every row, including those that use the default, because the "no sound output" value
    // would otherwise carry over into the next one.
    menu.updateSpeechOutput(row.speechOutput);
    menu.updateVoice(row.snapshot, row.audioAllowed);
    EXPECT_EQ(menu.voiceTitle(), row.title);
    EXPECT_EQ(menu.voiceStatus(), row.status);
    EXPECT_EQ(male.text().toStdString(), row.maleText);
    EXPECT_EQ(female.isChecked(), row.femaleChecked);
    EXPECT_EQ(male.isChecked(), row.maleChecked);
    EXPECT_EQ(male.isEnabled(), row.maleEnabled);
    EXPECT_EQ(menu.previewVoiceAction().isEnabled(), row.previewEnabled);
  }

  // Selects the female voice and certifies the male one, so the trigger below asks for a real
  // change.
  menu.updateVoice(voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified), true);
  male.trigger();
  menu.previewVoiceAction().trigger();
  // Exactly one request: the check marks set by the updates above must not have reported a choice.
  EXPECT_EQ(chosen, std::vector<VoiceProfileID>{VoiceProfileID::malePrimary});
  EXPECT_EQ(previews, 1);
  // A choice the runtime could not keep: the next snapshot puts the check back on the voice in force.
  menu.updateVoice(voiceMenu(VoiceProfileID::femaleOriginal, A::certified, A::certified, false), true);
  // The snapshot still names the female voice, so it overrides whatever mark the click left.
  EXPECT_TRUE(female.isChecked());
  EXPECT_FALSE(male.isChecked());
}

}  // namespace
}  // namespace roridud
