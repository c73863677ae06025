// Screen context from the tray of the real `roridud` program: the submenu read and clicked over dbusmenu as a
// panel does, with a Qt window of this test program (re-executed) in front on the shared desktop, or, for a window
// larger than that desktop, on a large X server of the test's own that the program is started on.

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "ProgramRoad.hpp"
#include "screen_linux/ScreenWindowChild.hpp"

namespace roridud::e2e {
namespace {

const bool screenContextRoadWindowChild = testing::runScreenWindowChildIfAsked();

class ScreenContextRoadTest : public ProgramRoadsTest {
 protected:
  void startProgram(const Environment& environment) {
    program_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, environment);
    ASSERT_TRUE(program_->waitForLine(RoridudApp::kReadyLine, testing::processBudget)) << program_->errorOutput();
    ASSERT_NO_FATAL_FAILURE(findTheTray());
  }

  // Its tray, once the owner's store is open.
  void findTheTray() {
    std::tie(item_, menu_) = trayMenu();
    // The owner's store is open once the voices show: the captures could be kept from then on.
    const auto opened = trayHost_->awaitLayout(item_, menu_, showsTheVoices);
    ASSERT_TRUE(opened && showsTheVoices(*opened)) << program_->errorOutput();
  }
  void startProgram() { startProgram(roadEnvironment()); }

  void stopProgram() {
    program_->signal(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(testing::processBudget)));
    program_.reset();
  }

  // The screen-context submenu as the panel reads it, once its title is `title`; empty when it never is.
  std::string submenuOnceTitled(const std::string& title) {
    const auto shown = trayHost_->awaitLayout(item_, menu_, [&](const TrayMenuEntry& root) {
      return root.find(title) != nullptr;
    });
    const TrayMenuEntry* section = shown ? shown->find(title) : nullptr;
    if (section == nullptr) return {};
    std::string out;
    for (const TrayMenuEntry& child : section->children) {
      if (child.type == "separator") {
        out += "---\n";
        continue;
      }
      out += (child.toggleState == 1 ? "[x] " : "") + child.label + (child.enabled ? "" : " (off)") + "\n";
    }
    return out;
  }

  bool says(const std::string& statusTitle) {
    const auto shown = trayHost_->awaitLayout(
        item_, menu_, [&](const TrayMenuEntry& root) { return root.find(statusTitle) != nullptr; });
    return shown && shown->find(statusTitle) != nullptr;
  }

  bool clickEntry(const std::string& label) {
    const auto layout = trayHost_->layout(item_, menu_);
    const TrayMenuEntry* entry = layout ? layout->find(label) : nullptr;
    return entry != nullptr && trayHost_->click(item_, menu_, entry->id);
  }

  fs::path file() const { return home_.path() / ".config/roridud/screen-context.json"; }

  std::string item_;
  std::string menu_;
  // A desktop of the test's own, where one is needed: it goes after the fixture's TearDown has ended the program.
  std::unique_ptr<testing::XServerProcess> largeDisplay_;
  std::unique_ptr<testing::ChildProgram> largeWindowManager_;
};

// "开启屏幕上下文" grants exactly the application in front and remembers it owner-only; a screen lock pauses it
// until the unlock; the next start enables it again from that file alone; "关闭并清除屏幕上下文" turns it off and forgets it, at once and at the next start.
TEST_F(ScreenContextRoadTest, TheToggleGrantsTheWindowInFrontAndTheFileBringsTheGrantBack) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const std::string footer = "---\n浏览器仅限获准域名；隐私页与未知 URL 拒绝 (off)\n";
  EXPECT_EQ(submenuOnceTitled("屏幕上下文 · 关闭"),
            "状态 · 关闭 (off)\n授权范围 · 未设置 (off)\n最近凭证 · 无 (off)\n---\n开启屏幕上下文\n捕获当前窗口一次 (off)\n" +
                footer);

  auto window = testing::showScreenWindow(desktop().programEnvironment(home_.path(), runtime_.path()),
                                          "ScreenProbe", "Quarterly notes");
  ASSERT_EQ(window.error, "");
  // The panel opens the menu over the window in front, and the entry is clicked.
  ASSERT_TRUE(trayHost_->aboutToShow(item_, menu_, 0)) << trayHost_->error();
  ASSERT_TRUE(clickEntry("开启屏幕上下文")) << trayHost_->error();
  const std::string granted = "状态 · 已开启 · ScreenProbe (off)\n授权范围 · ScreenProbe (off)\n最近凭证 · 无 (off)\n---\n"
                              "[x] 关闭并清除屏幕上下文\n捕获当前窗口一次\n" + footer;
  EXPECT_EQ(submenuOnceTitled("屏幕上下文 · 已开启 · ScreenProbe"), granted) << program_->errorOutput();
  EXPECT_TRUE(says("Roridud · Screen Context 已仅授权 ScreenProbe；OCR 留在本机，只有 Preview 勾选后才随该轮发送"));

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0) << "the grant was not remembered: " << program_->errorOutput();
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file());
  EXPECT_EQ(json::parse(std::string(std::istreambuf_iterator<char>(in), {})),
            json::parse(R"({"version":1,"bundle_id":"ScreenProbe","application_name":"ScreenProbe"})"));

  // A screen lock pauses it (what it read is deleted); the unlock resumes it for the same application.
  lockSession(true);
  EXPECT_EQ(submenuOnceTitled("屏幕上下文 · 已暂停"),
            "状态 · 已暂停 (off)\n授权范围 · ScreenProbe (off)\n最近凭证 · 无 (off)\n---\n[x] 恢复屏幕上下文\n"
            "捕获当前窗口一次 (off)\n" + footer)
      << program_->errorOutput();
  lockSession(false);
  EXPECT_EQ(submenuOnceTitled("屏幕上下文 · 已开启 · ScreenProbe"), granted) << program_->errorOutput();

  // Restored at the next start, with no click, while another window is in front; the file is left as it was.
  const auto written = fs::last_write_time(file());
  window.program.reset();
  ASSERT_NO_FATAL_FAILURE(stopProgram());
  ASSERT_NO_FATAL_FAILURE(startProgram());
  EXPECT_EQ(submenuOnceTitled("屏幕上下文 · 已开启 · ScreenProbe"), granted) << program_->errorOutput();
  EXPECT_NE(programLog().find("Screen Context 已按持久化授权自动恢复（原 app/domain 白名单不变）"), std::string::npos);
  EXPECT_EQ(fs::last_write_time(file()), written);

  ASSERT_TRUE(clickEntry("关闭并清除屏幕上下文")) << trayHost_->error();
  EXPECT_EQ(submenuOnceTitled("屏幕上下文 · 关闭"),
            "状态 · 关闭 (off)\n授权范围 · 未设置 (off)\n最近凭证 · 无 (off)\n---\n开启屏幕上下文\n捕获当前窗口一次 (off)\n" +
                footer);
  EXPECT_TRUE(says("Roridud · Screen Context 已关闭并清除临时 OCR"));
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_NO_FATAL_FAILURE(stopProgram());
  ASSERT_NO_FATAL_FAILURE(startProgram());
  EXPECT_NE(submenuOnceTitled("屏幕上下文 · 关闭"), "");
  EXPECT_EQ(programLog().find("Screen Context 已按持久化授权自动恢复"), std::string::npos);
}

// A question held while screen context is on finds, through the personal context search, the text read from the
// granted window just before; a screen lock deletes what was read, and the same question asked after it finds none
// of it.
TEST_F(ScreenContextRoadTest, AHeldQuestionFindsTheScreenTextJustReadAndNoneOfItAfterALock) {
  const std::string question = "When does the shipment arrive?";
  const json::Value search{{"kind", "search"}, {"query", "when does the shipment arrive"}, {"text", kAnswer}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(), gatewayScenario(transcriptFinal(question, 0.92), json::Value{{"scripts", {{question, search}}}}));
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(ProgramRoadsTest::startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(),
                                                         R"(,"allow_remote_personal_context_egress":true)"));
  ASSERT_NO_FATAL_FAILURE(findTheTray());
  auto window = testing::showScreenWindow(desktop().programEnvironment(home_.path(), runtime_.path()),
                                          "ScreenProbe", "Quarterly notes");
  ASSERT_EQ(window.error, "");
  ASSERT_TRUE(trayHost_->aboutToShow(item_, menu_, 0)) << trayHost_->error();
  ASSERT_TRUE(clickEntry("开启屏幕上下文")) << trayHost_->error();
  ASSERT_NE(submenuOnceTitled("屏幕上下文 · 已开启 · ScreenProbe"), "") << programLog();
  ASSERT_TRUE(clickEntry("捕获当前窗口一次")) << trayHost_->error();
  ASSERT_TRUE(says("Roridud · 已保存加密、短 TTL 的屏幕文字上下文")) << programLog();

  const auto screenEvidence = [](const json::Value& output) {
    std::string found;
    for (const json::Value& evidence : output["evidence"]) {
      const std::string text = evidence.value("untrusted_text", "");
      if (text.find("Tuesday") != std::string::npos) found += text;
    }
    return found;
  };
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 1));
  std::vector<json::Value> outputs;
  ASSERT_TRUE(eventually([&] { return !(outputs = contextSearchOutputs(*gateway)).empty(); })) << programLog();
  EXPECT_NE(screenEvidence(outputs.back()).find("shipment"), std::string::npos) << outputs.back().dump();
  const std::size_t before = outputs.size();

  lockSession(true);
  ASSERT_NE(submenuOnceTitled("屏幕上下文 · 已暂停"), "") << programLog();
  lockSession(false);
  ASSERT_NE(submenuOnceTitled("屏幕上下文 · 已开启 · ScreenProbe"), "") << programLog();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  ASSERT_TRUE(eventually([&] { return (outputs = contextSearchOutputs(*gateway)).size() > before; })) << programLog();
  EXPECT_EQ(screenEvidence(outputs.back()), "") << outputs.back().dump();
}

// A password manager in front is never granted, and nothing is remembered.
TEST_F(ScreenContextRoadTest, APasswordManagerInFrontIsRefused) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startProgram());
  auto window = testing::showScreenWindow(desktop().programEnvironment(home_.path(), runtime_.path()), "KeePassXC",
                                          "Passwords");
  ASSERT_EQ(window.error, "");
  ASSERT_TRUE(trayHost_->aboutToShow(item_, menu_, 0)) << trayHost_->error();
  ASSERT_TRUE(clickEntry("开启屏幕上下文")) << trayHost_->error();
  EXPECT_TRUE(says("Roridud · 密码管理器与密钥环窗口禁止 Screen Context；未读取像素")) << program_->errorOutput();
  EXPECT_NE(submenuOnceTitled("屏幕上下文 · 关闭"), "");
  EXPECT_FALSE(fs::exists(file()));
}

// A window of an editor's dense 13-pixel text, 2400 × 1500 on a desktop of 2560 × 1600 (the size a capture reads
// at most), is read within the recognition's deadline: the capture is kept, and when the time allowed only part of
// the window, the status line and the receipt say so.
TEST_F(ScreenContextRoadTest, ALargeWindowOfDenseTextIsReadWithinTheDeadline) {
  largeDisplay_ = std::make_unique<testing::XServerProcess>(
      std::vector<std::string>{"Xvfb", "-screen", "0", "2560x1600x24", "-nolisten", "tcp", "-noreset"},
      testing::processBudget);
  const std::string large = largeDisplay_->display();
  ASSERT_FALSE(large.empty()) << "the large Xvfb did not start";
  largeWindowManager_ = std::make_unique<testing::ChildProgram>(
      testing::windowManagerCommand(),
      std::map<std::string, std::optional<std::string>>{{"DISPLAY", large}});
  ASSERT_TRUE(testing::waitUntilManaging(*largeWindowManager_, testing::processBudget));
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  Environment environment = roadEnvironment();
  environment["DISPLAY"] = large;
  ASSERT_NO_FATAL_FAILURE(startProgram(environment));

  Environment windowEnvironment = desktop().programEnvironment(home_.path(), runtime_.path());
  windowEnvironment["DISPLAY"] = large;
  windowEnvironment["RORIDUD_SCREEN_TEST_SIZE"] = "2400x1500";
  windowEnvironment["RORIDUD_SCREEN_TEST_DENSE"] = "1";
  auto window = testing::showScreenWindow(windowEnvironment, "DenseProbe", "Build log");
  ASSERT_EQ(window.error, "");
  ASSERT_TRUE(trayHost_->aboutToShow(item_, menu_, 0)) << trayHost_->error();
  ASSERT_TRUE(clickEntry("开启屏幕上下文")) << trayHost_->error();
  ASSERT_NE(submenuOnceTitled("屏幕上下文 · 已开启 · DenseProbe"), "") << program_->errorOutput();

  ASSERT_TRUE(clickEntry("捕获当前窗口一次")) << trayHost_->error();
  const std::string whole = "Roridud · 已保存加密、短 TTL 的屏幕文字上下文";
  const std::string part = whole + "；窗口文字太多，只读取了识别时限内的部分";
  // A refused capture ends the wait at once: nothing would be kept after it. The log is read as it grows.
  const std::string refused = "稀疏屏幕上下文捕获被策略或系统拒绝";
  const auto saved = trayHost_->awaitLayout(item_, menu_, [&](const TrayMenuEntry& root) {
    return root.find(whole) != nullptr || root.find(part) != nullptr ||
           program_->waitForLine(refused, std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(saved && (saved->find(whole) != nullptr || saved->find(part) != nullptr))
      << "the capture was not kept:\n" << programLog();
  EXPECT_EQ(programLog().find(refused), std::string::npos) << programLog();
  // The receipt shows the capture, marked when it holds only a part of the window.
  const std::string receipt = submenuOnceTitled("屏幕上下文 · 已开启 · DenseProbe");
  const bool partly = saved->find(part) != nullptr;
  EXPECT_NE(receipt.find(partly ? "最近凭证 · DenseProbe · 部分窗口 · " : "最近凭证 · DenseProbe · "), std::string::npos)
      << receipt;
  EXPECT_EQ(receipt.find("部分窗口") != std::string::npos, partly) << receipt;
}

}  // namespace
}  // namespace roridud::e2e
