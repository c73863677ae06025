// Road D's correction learning, folder sync and bounded recording on the real `roridud` program (ProgramRoad.hpp).
// Two computers of one user share the screen: each has a session bus of its own with its own unlocked keyring and
// a panel's tray host, and a home of its own; both see the desktop's accessibility bus, sound server and logind.
// On the first, a word retyped in the system editor after three dictations is learned; the folder chosen in the
// tray's folder dialog and the pass started there carry it, sealed, into the folder; the pairing key copied there
// is pasted into the second's import dialog, which chooses the same folder and takes the word in, so that its next
// dictation asks for it. The bounded recording stops capturing at a screen lock and keeps what it sealed through
// a kill and a restart.

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoundedRecordingRoad.hpp"
#include "CorrectionLearningRoad.hpp"
#include "delivery_linux/ClipboardCommand.hpp"
#include "support/AtspiFind.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/MarkdownShellBlocks.hpp"

namespace roridud::e2e {
namespace {

// One computer of the user's on the shared screen: a session bus and an unlocked keyring of its own, the panel's
// tray host on that bus, and a home. The accessibility bus is the screen's (its address is on the root window).
class UserComputer {
 public:
  UserComputer() {
    bus_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2",
                                 "--address=unix:dir=" + files_.path().string()},
        Environment{{"HOME", files_.path().string()}});
    if (!bus_->waitForLine("unix:", testing::processBudget)) {
      error_ = "dbus-daemon did not start: " + bus_->errorOutput();
      return;
    }
    address_ = bus_->errorOutput();
    address_ = address_.substr(0, address_.find('\n'));
    if (!accessibilityBus().starts_with("unix:")) {
      error_ = "the accessibility bus has no address";
      return;
    }
    if (!nameTheAccessibilityBus()) return;
    error_ = startUserKeyring(environment(), files_.path() / "keyring", keyring_);
    if (!error_.empty()) return;
    tray_ = std::make_unique<StatusNotifierHost>(address_);
    error_ = tray_->error();
  }
  ~UserComputer() {
    // The panel, the launcher's name and the keyring go before the bus they are on.
    tray_.reset();
    if (launcher_) {
      launcher_->signal(SIGTERM);
      (void)launcher_->waitForExit(testing::processBudget);
    }
    if (keyring_) {
      keyring_->signal(SIGTERM);
      (void)keyring_->waitForExit(testing::processBudget);
    }
    if (bus_) {
      bus_->signal(SIGTERM);
      (void)bus_->waitForExit(testing::processBudget);
    }
  }
  UserComputer(const UserComputer&) = delete;
  UserComputer& operator=(const UserComputer&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& busAddress() const { return address_; }
  [[nodiscard]] const fs::path& home() const { return home_.path(); }
  [[nodiscard]] const fs::path& runtime() const { return runtime_.path(); }
  [[nodiscard]] StatusNotifierHost& tray() { return *tray_; }

  // A program's environment on this computer.
  [[nodiscard]] Environment environment() const {
    Environment environment = EndToEndDesktop::shared().programEnvironment(home(), runtime());
    environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
    return environment;
  }

  // The bus launcher's name on this session bus, answering with the screen's accessibility bus (python3-dbusmock's
  // object with the launcher's method), as a session's launcher answers with its own. Asked of a bus without it,
  // libatspi starts a launcher of this computer's own that no other program is on, and Qt (6.4) never exposes
  // its windows at all, neither without the name nor with AT_SPI_BUS_ADDRESS set.
  bool nameTheAccessibilityBus() {
    launcher_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "org.a11y.Bus", "/org/a11y/bus",
                                 "org.a11y.Bus"},
        Environment{{"DBUS_SESSION_BUS_ADDRESS", address_}});
    const auto mock = [&](const std::vector<std::string>& arguments) {
      std::vector<std::string> call{"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply",
                                    "--dest=org.a11y.Bus", "/org/a11y/bus"};
      call.insert(call.end(), arguments.begin(), arguments.end());
      testing::ChildProgram send(call, Environment{});
      const auto status = send.waitForExit(testing::processBudget);
      return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    };
    const bool named =
        eventually(
            [&] {
              return !launcher_->running() ||
                     mock({"org.freedesktop.DBus.Mock.AddMethod", "string:org.a11y.Bus", "string:GetAddress",
                           "string:", "string:s", "string:ret = '" + accessibilityBus() + "'"});
            },
            {.every = std::chrono::milliseconds(100)}) &&
        // The desktop's accessibility switch, which a program turns on as it starts.
        mock({"org.freedesktop.DBus.Mock.AddProperty", "string:org.a11y.Status", "string:IsEnabled",
              "variant:boolean:false"}) &&
        mock({"org.freedesktop.DBus.Mock.AddProperty", "string:org.a11y.Status", "string:ScreenReaderEnabled",
              "variant:boolean:false"});
    if (!named || !launcher_->running()) {
      error_ = "the accessibility bus's name could not be given: " + launcher_->errorOutput();
      return false;
    }
    return true;
  }

  // The screen's accessibility bus, as its launcher answers on the desktop's session bus.
  static std::string accessibilityBus() {
    static const std::string address = [] {
      testing::ChildProgram ask({"/bin/sh", "-c",
                                 "exec /usr/bin/dbus-send --session --print-reply=literal --dest=org.a11y.Bus "
                                 "/org/a11y/bus org.a11y.Bus.GetAddress 1>&2"},
                                EndToEndDesktop::shared().programEnvironment("/nonexistent", "/nonexistent"));
      (void)ask.waitForExit(testing::processBudget);
      std::string reply = ask.errorOutput();
      reply.erase(0, reply.find_first_not_of(" \t\n"));
      return reply.substr(0, reply.find_last_not_of(" \t\n") + 1);
    }();
    return address;
  }

 private:
  testing::TemporaryDirectory files_;
  testing::TemporaryDirectory home_;
  testing::TemporaryDirectory runtime_;
  std::unique_ptr<testing::ChildProgram> bus_;
  std::unique_ptr<testing::ChildProgram> keyring_;
  std::unique_ptr<testing::ChildProgram> launcher_;
  std::unique_ptr<StatusNotifierHost> tray_;
  std::string address_;
  std::string error_;
};

class RoadDSyncAndSessionsTest : public BoundedRecordingRoadTest {
 protected:
  void TearDown() override {
    if (first_) {
      first_->signal(SIGTERM);
      (void)first_->waitForExit(testing::processBudget);
      if (HasFailure()) std::cerr << "the first computer's log:\n" << first_->errorOutput();
    }
    BoundedRecordingRoadTest::TearDown();
  }

  // The program started on `computer` with `gateway`: its home, its session bus.
  void startOn(UserComputer& computer, const fixtures::FakeGatewayProcess& gateway) {
    programHome_ = computer.home();
    programRuntime_ = computer.runtime();
    extraEnvironment_["DBUS_SESSION_BUS_ADDRESS"] = computer.busAddress();
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway));
  }

  // The tray entry labelled `label` clicked on `computer`'s panel once the menu offers it, as a panel sends the
  // click (its dialog, if any, then stays open while the test answers it).
  void clickTray(UserComputer& computer, const std::string& label) {
    StatusNotifierHost& host = computer.tray();
    const auto item = host.awaitItem(program_->pid());
    ASSERT_TRUE(item) << "the program never registered a tray item";
    const auto menu = host.menuPath(*item);
    ASSERT_TRUE(menu) << host.error();
    // Opened again until it offers the entry, as a user opens it: its sections are refreshed as it opens, and
    // the sync entries are offered once the program's store has opened, which may be after the first opening.
    std::optional<TrayMenuEntry> offered;
    eventually(
        [&] {
          offered = host.aboutToShow(*item, *menu, 0) ? host.layout(*item, *menu) : std::nullopt;
          const TrayMenuEntry* entry = offered ? offered->find(label) : nullptr;
          return entry != nullptr && entry->enabled && entry->visible;
        },
        {.every = std::chrono::milliseconds(250)});
    const TrayMenuEntry* entry = offered ? offered->find(label) : nullptr;
    ASSERT_TRUE(entry != nullptr && entry->enabled) << "the tray never offered " << label << "\n" << programLog();
    ASSERT_TRUE(host.send(*item, *menu, entry->id)) << host.error();
  }

  // The status line as `computer`'s tray shows it, once it starts with `prefix` (or the last one read).
  std::string trayStatus(UserComputer& computer, const std::string& prefix) {
    StatusNotifierHost& host = computer.tray();
    const auto item = host.awaitItem(program_->pid());
    const auto menu = item ? host.menuPath(*item) : std::nullopt;
    if (!menu) return {};
    std::string status;
    (void)host.awaitLayout(*item, *menu, [&](const TrayMenuEntry& root) {
      for (const TrayMenuEntry& entry : root.children) {
        if (entry.label.starts_with("Roridud · ")) status = entry.label.substr(std::string("Roridud · ").size());
      }
      return status.starts_with(prefix);
    });
    return status;
  }

  // The program's accessible object of `role` whose name is `name` (any name when empty), once it is shown (and
  // has the keyboard focus, when `focused`); without `wait`, as it is now.
  testing::AtspiObject awaitObject(AtspiRole role, const std::string& name = {}, bool focused = false,
                                   bool wait = true) {
    testing::AtspiObject found;
    const auto look = [&] {
      found = testing::atspiFindInApplication(program_->pid(), [&](AtspiAccessible* node) {
        if (atspi_accessible_get_role(node, nullptr) != role) return false;
        if (!name.empty() && testing::atspiText(atspi_accessible_get_name(node, nullptr)) != name) return false;
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        const bool shown = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_SHOWING) != 0 &&
                           (!focused || atspi_state_set_contains(states, ATSPI_STATE_FOCUSED) != 0);
        if (states != nullptr) g_object_unref(states);
        return shown;
      });
      return found != nullptr;
    };
    if (wait) {
      eventually(look, {.every = std::chrono::milliseconds(100)});
    } else {
      (void)look();
    }
    return found;
  }

  // A click in the middle of the program's `role` object named `name`, as the user's pointer makes it.
  void clickObject(AtspiRole role, const std::string& name) {
    const testing::AtspiObject object = awaitObject(role, name);
    ASSERT_TRUE(object) << "no " << name << " is shown\n" << programLog();
    ASSERT_TRUE(eventually([&] { return testing::atspiInActiveWindow(object.get()); }))
        << "the window of " << name << " never became active\n" << programLog();
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually([&] { return (centre = testing::atspiCentre(object.get())).has_value(); }));
    ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));
  }

  // The sync folder chosen on the computer the program runs on: the tray's entry, the path entered in Qt's folder
  // dialog and "Use Folder".
  void chooseSyncFolder(UserComputer& computer, const fs::path& folder) {
    ASSERT_NO_FATAL_FAILURE(clickTray(computer, "选择 E2EE 同步文件夹…"));
    ASSERT_TRUE(awaitObject(ATSPI_ROLE_PUSH_BUTTON, "Use Folder")) << "no folder dialog\n" << programLog();
    // The dialog gives its folder field the focus as it opens. The path is set there as an assistive tool sets a
    // field's text: typed key by key into Qt's dialog, it left the dialog open after the click on the button.
    const testing::AtspiObject field = awaitObject(ATSPI_ROLE_TEXT, {}, true);
    ASSERT_TRUE(field) << "the folder dialog's field has no focus";
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(field.get());
    ASSERT_NE(editable, nullptr);
    const bool entered = atspi_editable_text_set_text_contents(editable, folder.c_str(), nullptr) != 0;
    g_object_unref(editable);
    ASSERT_TRUE(entered);
    ASSERT_NO_FATAL_FAILURE(clickObject(ATSPI_ROLE_PUSH_BUTTON, "Use Folder"));
    EXPECT_EQ(trayStatus(computer, "E2EE Sync 已配置"), "E2EE Sync 已配置；根密钥与文件权限保存在系统密钥环")
        << programLog();
  }

  // One pass from the tray, once it reported; answers the report's (push, apply, reject) counts, -1 when it failed.
  std::array<int, 3> syncNow(UserComputer& computer) {
    (void)trayStatus(computer, "");
    clickTray(computer, "立即同步");
    const std::string done = trayStatus(computer, "E2EE Sync 完成：");
    std::array<int, 3> counts{-1, -1, -1};
    if (std::sscanf(done.c_str(), "E2EE Sync 完成：push %d · apply %d · reject %d", &counts[0], &counts[1],
                    &counts[2]) != 3) {
      ADD_FAILURE() << "the pass said \"" << done << "\"\n" << programLog();
    }
    return counts;
  }

  // Whether the program records from the sound server: a source output of its process.
  [[nodiscard]] bool holdsTheMicrophone() const {
    const auto streams = recordStreams();
    return !streams || !streams->empty();
  }

  // The pairing key copied from the tray. The copy first snapshots the clipboard through the helper program
  // within 1.5 s, and says "无法导出 E2EE pairing key" when that did not finish in time (a helper started on a
  // loaded machine): the user then copies again.
  void copyPairingKey(UserComputer& computer) {
    std::string said;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(clickTray(computer, "复制配对密钥…"));
      ASSERT_NO_FATAL_FAILURE(clickObject(ATSPI_ROLE_PUSH_BUTTON, "Copy for 60 Seconds"));
      const auto answered = [&](const std::string& status) {
        return status == "E2EE pairing key 已临时复制；60 秒后自动清除" || status == "无法导出 E2EE pairing key";
      };
      StatusNotifierHost& host = computer.tray();
      const auto item = host.awaitItem(program_->pid());
      const auto menu = item ? host.menuPath(*item) : std::nullopt;
      ASSERT_TRUE(menu) << host.error();
      (void)host.awaitLayout(*item, *menu, [&](const TrayMenuEntry& root) {
        for (const TrayMenuEntry& entry : root.children) {
          if (entry.label.starts_with("Roridud · ")) said = entry.label.substr(std::string("Roridud · ").size());
        }
        return answered(said);
      });
      if (said != "无法导出 E2EE pairing key") break;
      // Another pass in between sets the status line, so that the next attempt's answer is told apart.
      (void)syncNow(computer);
    }
    ASSERT_EQ(said, "E2EE pairing key 已临时复制；60 秒后自动清除") << programLog();
  }

  // How many times the program's log says `text`.
  std::size_t logCount(const std::string& text) {
    const std::string log = programLog();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }

  // The first computer's program once the second one runs.
  std::unique_ptr<testing::ChildProgram> first_;
};

// The word the user retyped three times on the first computer reaches the second through one folder after one
// pairing: the second's next dictation asks the gateway for it. The pairing key goes through the clipboard (the
// first's copy, the second's paste into its import dialog) and never into a log.
TEST_F(RoadDSyncAndSessionsTest, AWordLearnedOnOneComputerReachesTheSecondThroughTheSyncFolderAfterPairing) {
  UserComputer one, two;
  ASSERT_EQ(one.error(), "");
  ASSERT_EQ(two.error(), "");
  const testing::TemporaryDirectory shared;
  const fs::path folder = shared.path() / "sync";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);

  const std::string wrong = "Cubanetes";
  const std::string right = "Kubernetes";
  // Short, as users dictate.
  // Two more than the three a promotion needs: a write the program could not confirm in the editor in time (a busy
  // machine) is never read back, and the user simply dictates the next one.
  const std::vector<std::string> before{"我们今天下午的新服务部署用的是 ", "明天上午的测试集群升级也准备换成 ",
                                        "下周的生产环境也同样计划全部迁移到 ", "下个月的灾备机房同样打算改用 ",
                                        "年底之前所有团队的开发环境都会用上 "};
  std::vector<json::Value> finals;
  for (const std::string& words : before) finals.push_back(transcriptFinal(words + wrong, 0.92));
  finals.push_back(transcriptFinal("下一句", 0.92));
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayOfFinals(finals));
  ASSERT_NO_FATAL_FAILURE(startOn(one, *gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path());
  ASSERT_FALSE(HasFailure());

  // Three dictations whose write was confirmed, each with the wrong word retyped, each read back 30 seconds after
  // its write.
  constexpr std::string_view kUnconfirmed = "粘贴事件已发出但目标回读未确认";
  constexpr std::string_view kWritten = "已上屏 ";
  std::string document;
  std::size_t learned = 0;
  std::size_t turn = 0;
  while (learned < 3) {
    ASSERT_LT(turn, before.size()) << "too few writes were confirmed\n" << programLog();
    const std::size_t unconfirmedBefore = logCount(std::string(kUnconfirmed));
    ++turn;
    const std::size_t writtenBefore = logCount(std::string(kWritten));
    ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, turn));
    document += before[turn - 1] + wrong;
    ASSERT_EQ(desktop().focusedText(editor->pid(), document), document);
    // The word is retyped once the program has read its write back: an edit that comes first is what the read
    // finds, which is rightly not the text written, and the write is then never confirmed.
    ASSERT_TRUE(eventually([&] {
      return logCount(std::string(kWritten)) > writtenBefore || logCount(std::string(kUnconfirmed)) > unconfirmedBefore;
    }, {.every = std::chrono::milliseconds(100)})) << "the write was never settled\n" << programLog();
    ASSERT_TRUE(retypeLastWord(desktop().display(), wrong, right));
    document.replace(document.size() - wrong.size(), wrong.size(), right);
    ASSERT_EQ(desktop().focusedText(editor->pid(), document), document);
    // Read back 30 seconds after the write (within the budget that follows), unless the write was not confirmed.
    const auto learnedNow = [&] { return logCount("上屏编辑回读(t30)学到 1 条") > learned; };
    ASSERT_TRUE(eventually([&] { return learnedNow() || logCount(std::string(kUnconfirmed)) > unconfirmedBefore; },
                           {.every = std::chrono::milliseconds(200)}))
        << programLog();
    if (learnedNow()) ++learned;
  }
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, turn + 1));
  EXPECT_NE(dictionaryOfTurn(*gateway, turn + 1).find(right), std::string::npos) << dictionaryOfTurn(*gateway, turn + 1);

  // The first computer: the folder and one pass that seals the learned word into it.
  ASSERT_NO_FATAL_FAILURE(chooseSyncFolder(one, folder));
  const auto pushed = syncNow(one);
  EXPECT_GE(pushed[0], 1) << programLog();
  EXPECT_EQ(pushed[2], 0);
  first_ = std::move(program_);

  // The second computer, the first still running. A look at the copy dialog, cancelled, makes no key of its own
  // there: the first's key is imported after it.
  fs::create_directory(gatewayFiles_.path() / "second");
  const auto secondGateway = desktop().startGateway(gatewayFiles_.path() / "second",
                                                    gatewayScenario(transcriptFinal("下一句", 0.92)));
  ASSERT_NO_FATAL_FAILURE(startOn(two, *secondGateway));
  ASSERT_NO_FATAL_FAILURE(clickTray(two, "复制配对密钥…"));
  ASSERT_NO_FATAL_FAILURE(clickObject(ATSPI_ROLE_PUSH_BUTTON, "Cancel"));
  ASSERT_TRUE(eventually([&] { return !awaitObject(ATSPI_ROLE_PUSH_BUTTON, "Copy for 60 Seconds", false, false); }))
      << "the copy dialog stayed open\n" << programLog();

  // The key copied on the first just before the second takes it: the copy leaves the clipboard after a minute.
  std::swap(program_, first_);
  ASSERT_NO_FATAL_FAILURE(copyPairingKey(one));
  const std::string pairingKey =
      clipboardCommandOutput(desktop().display(), "/usr/bin/xclip -selection clipboard -o 2>/dev/null");
  EXPECT_EQ(pairingKey.size(), 44U) << "the clipboard holds \"" << pairingKey << "\"";
  std::swap(program_, first_);

  // Pasted into the import dialog's field once that field has the keyboard: keys sent before the click reached
  // the dialog go to its default button, and the field stays empty.
  ASSERT_NO_FATAL_FAILURE(clickTray(two, "导入配对密钥…"));
  ASSERT_NO_FATAL_FAILURE(clickObject(ATSPI_ROLE_PASSWORD_TEXT, ""));
  const testing::AtspiObject field = awaitObject(ATSPI_ROLE_PASSWORD_TEXT, {}, true);
  ASSERT_TRUE(field) << "the pairing key's field never had the keyboard\n" << programLog();
  ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlKeysym, {{XCB_KEY_PRESS}}));
  ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), 'v', {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}}));
  ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlKeysym, {{XCB_KEY_RELEASE}}));
  const auto typed = [&] {
    AtspiText* text = atspi_accessible_get_text_iface(field.get());
    const int count = text != nullptr ? atspi_text_get_character_count(text, nullptr) : -1;
    if (text != nullptr) g_object_unref(text);
    return count;
  };
  ASSERT_TRUE(eventually([&] { return typed() == 44; })) << "the field holds " << typed() << " characters";
  ASSERT_NO_FATAL_FAILURE(clickObject(ATSPI_ROLE_PUSH_BUTTON, "Import"));
  const std::string imported = trayStatus(two, "E2EE pairing key");
  EXPECT_EQ(imported, "E2EE pairing key 已安全写入系统密钥环") << programLog();
  // As docs/user/sync.md quotes it.
  EXPECT_NE(testing::readMarkdownPage(testing::checkoutPath("docs/user/sync.md")).find("\"" + imported + "\""),
            std::string::npos)
      << imported;

  // Only one program listens to the dictation key of the shared keyboard: the first one quits.
  first_->signal(SIGTERM);
  ASSERT_TRUE(first_->waitForExit(testing::processBudget).has_value());
  // The import's result is still on the status line, the password field's secure input long over: nothing the
  // user did since has replaced it.
  EXPECT_EQ(trayStatus(two, "E2EE pairing key"), "E2EE pairing key 已安全写入系统密钥环") << programLog();
  ASSERT_NO_FATAL_FAILURE(chooseSyncFolder(two, folder));
  const auto applied = syncNow(two);
  EXPECT_GE(applied[1], 1) << programLog();
  EXPECT_EQ(applied[2], 0);

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*secondGateway, Press::tap, 1));
  EXPECT_NE(dictionaryOfTurn(*secondGateway, 1).find(right), std::string::npos)
      << dictionaryOfTurn(*secondGateway, 1) << "\n" << programLog();
  const std::string logs = first_->errorOutput() + programLog();
  EXPECT_EQ(logs.find(right), std::string::npos) << "what was learned is never logged";
  EXPECT_TRUE(pairingKey.empty() || logs.find(pairingKey) == std::string::npos) << "the pairing key is never logged";
}

// A recording the process was killed in leaves nothing behind; after the restart a screen lock during the next
// recording seals what was heard and captures nothing more: the microphone is let go while the voice plays on, and
// the sealed segment stays as it was until the unlock and after.
TEST_F(RoadDSyncAndSessionsTest, AfterAKilledRecordingARestartedOneCapturesNothingOnceTheScreenLocks) {
  const auto gateway = recordingGateway(2);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  startVoice(200);
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  program_->signal(SIGKILL);
  ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value());
  EXPECT_TRUE(sealedSegments().empty()) << "the killed recording's segment under way was sealed";

  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  ASSERT_NO_FATAL_FAILURE(askToRecord(*gateway, 2));
  ASSERT_TRUE(holdsTheMicrophone()) << "the recording holds no microphone stream\n" << programLog();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  lockSession(true);
  ASSERT_TRUE(program_->waitForLine("隐私/系统边界触发：reason=screenLocked", testing::processBudget)) << programLog();
  ASSERT_TRUE(awaitSealed(1)) << "the lock sealed nothing\n" << programLog();
  EXPECT_TRUE(eventually([&] { return !holdsTheMicrophone(); })) << "the microphone is still held after the lock";
  EXPECT_TRUE(eventually([] { return !pillOnScreen(); })) << "the pill is still shown after the lock";
  const auto sealed = sealedSegments();
  ASSERT_EQ(sealed.size(), 1U);
  EXPECT_GT(sealed[0].pcmBytes, 0U);

  // The voice plays on into the locked session: a few seconds of it change nothing.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(holdsTheMicrophone());
  lockSession(false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = sealedSegments();
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0].bytes, sealed[0].bytes) << "the sealed segment changed after the lock";
  EXPECT_FALSE(holdsTheMicrophone()) << "the unlock took the microphone again";
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
  expectNoFailure();
}

}  // namespace
}  // namespace roridud::e2e
