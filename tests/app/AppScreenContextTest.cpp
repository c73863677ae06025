// The tray's screen-context actions over the real service, capture layer, policy and encrypted store, with the
// desktop's windows scripted: what a switch-on grants or refuses and says, what the grant's file holds, and how the
// gate of the stored captures follows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppScreenContext.hpp"
#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "platform/TextRecognitionEngine.hpp"
#include "platform/WindowPixelCapture.hpp"
#include "platform/WindowServerSnapshot.hpp"
#include "platform/sim/ToggledSecureInputProbe.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"
#include "screen/GatedScreenContextSource.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"
#include "shell/InterfaceState.hpp"
#include "shell/StatusActivityDisplay.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kOwnProcess = 100;

// One window in front, as the window server and the capture layer both describe it.
struct ScriptedDesktop final : WindowServerSnapshot, WindowPixelCapture, TextRecognitionEngine {
  std::int32_t process = 4242;
  // What the window server names the program in front, and what the capture names its window.
  std::string frontIdentifier = "org.gnome.TextEditor";
  std::string windowIdentifier = "org.gnome.TextEditor";
  std::string name = "gnome-text-editor";
  std::string title = "notes.txt";

  std::optional<FrontmostApplication> frontmostApplication() override {
    return FrontmostApplication{process, frontIdentifier, 7};
  }
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override {
    return std::vector<WindowListEntry>{{process, 0, 7}};
  }
  std::vector<CapturableWindow> capturableWindows() override {
    return {{7, process, windowIdentifier, name, title, 800, 600}};
  }
  GrayImage captureWindow(std::uint32_t, int width, int height) override {
    GrayImage image{width, height, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    return image;
  }
  void prepare() override {}
  bool prepareSome() override { return false; }
  RecognizedLines recognizeLines(const GrayImage&, const std::atomic<bool>&, std::chrono::steady_clock::time_point,
                                 const ReadSoFar&) override {
    return {{"notes"}, true};
  }
};

// Prompt review attached to screen context, which its one-shot capture goes through.
struct AttachedReview {
  AttachedReview(AppScreenContext& screen, ManualExecutor& main)
      : review(PromptReviewCoordinator::make(host, main, background)) {
    screen.attachPromptReview(host, *review, [] {});
  }
  promptflow_test::FakeHost host;
  SerialQueue background{"screen-test-review"};
  std::shared_ptr<PromptReviewCoordinator> review;
};

struct Titles final : StatusActivityDisplay {
  void updateActivity(const std::string& title, bool) override { shown.push_back(title); }
  std::vector<std::string> shown;
};

class AppScreenContextTest : public ::testing::Test {
 protected:
  AppScreenContextTest() { status.setStatusActivityDisplay(&titles); }
  ~AppScreenContextTest() override { status.setStatusActivityDisplay(nullptr); }

  std::unique_ptr<AppScreenContext> make(bool withStore = true) {
    auto screen = std::make_unique<AppScreenContext>(AppScreenContext::Dependencies{
        main, clock, status, &desktop, &desktop, &desktop, &desktop, secureInput, file, [this](std::string_view line) {
          logged.emplace_back(line);
        },
        [this](const ScreenContextMenuRendering& rendering) { menu = rendering; }, kOwnProcess});
    if (withStore) screen->openRepository(OwnerID("owner-1"), store);
    return screen;
  }

  // The switch's verification waits a quarter of a second before it looks; it looks at the window on the capture's
  // own thread and ends back on main, where its status replaces the one it showed while verifying.
  void settle() {
    main.runUntilIdle();
    clock.advance(std::chrono::milliseconds(300));
    main.runUntilIdle();
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (lastTitle() == "正在验证当前窗口与浏览器域名…" && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  [[nodiscard]] std::string lastTitle() {
    main.runUntilIdle();
    return titles.shown.empty() ? std::string() : titles.shown.back();
  }

  // The tray's one-shot capture, once its status says the text was kept. The recognition runs on its worker's
  // thread and comes back to main.
  void captureOnce(AppScreenContext& screen) {
    screen.captureNow();
    settle();
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (lastTitle() != "已保存加密、短 TTL 的屏幕文字上下文" && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(lastTitle(), "已保存加密、短 TTL 的屏幕文字上下文");
  }

  [[nodiscard]] json::Value written() const {
    std::ifstream in(file);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  ManualExecutor main;
  ManualClock clock;
  InterfaceState status{main, clock};
  Titles titles;
  ScriptedDesktop desktop;
  ToggledSecureInputProbe secureInput;
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  SecureLocalStore store{location.url, keys};
  fs::path file = ScreenContextAuthorizationFile::path(location.home.path());
  std::vector<std::string> logged;
  ScreenContextMenuRendering menu;
};

TEST_F(AppScreenContextTest, TurningOnGrantsOnlyTheApplicationInFrontAndTurningOffForgetsIt) {
  auto screen = make();
  screen->toggle();
  EXPECT_EQ(lastTitle(), "正在验证当前窗口与浏览器域名…");
  settle();
  EXPECT_EQ(screen->service().state(), ScreenContextState::ready);
  EXPECT_EQ(lastTitle(), "Screen Context 已仅授权 gnome-text-editor；OCR 留在本机，只有 Preview 勾选后才随该轮发送");
  EXPECT_EQ(menu.rootTitle, "屏幕上下文 · 已开启 · gnome-text-editor");
  EXPECT_TRUE(menu.captureEnabled);
  EXPECT_TRUE(screen->repository()->retrievalGate().enabled);
  EXPECT_EQ(written(), json::parse(R"({"version":1,"bundle_id":"org.gnome.TextEditor",
                                       "application_name":"gnome-text-editor"})"));
  ASSERT_TRUE(screen->service().policy());
  EXPECT_EQ(screen->service().policy()->allowedBundleIdentifiers, std::set<std::string>{"org.gnome.TextEditor"});

  screen->toggle();
  EXPECT_EQ(lastTitle(), "Screen Context 已关闭并清除临时 OCR");
  EXPECT_EQ(screen->service().state(), ScreenContextState::off);
  EXPECT_FALSE(screen->repository()->retrievalGate().enabled);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(screen->grant(), std::nullopt);
  EXPECT_EQ(menu.scopeTitle, "授权范围 · 未设置");
}

// A window names itself: its WM_CLASS is granted, written and shown only as one clean, bounded line.
TEST_F(AppScreenContextTest, TheGrantedWindowsOwnNameIsCleanedBeforeItIsKeptOrShown) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"gnome-text-\u202Eeditor", "gnome-text-editor"},
           {"gnome\x1b[31m-text-editor\ngnome", "gnome[31m-text-editor gnome"},
           {std::string(4000, 'e'), std::string(64, 'e')},
           // A name holding a credential is no name: the id's last part stands in.
           {"password=hunter2", "TextEditor"},
       }) {
    desktop.name = c.name;
    auto screen = make();
    screen->toggle();
    settle();
    ASSERT_EQ(screen->service().state(), ScreenContextState::ready) << c.shown;
    EXPECT_EQ(lastTitle(), "Screen Context 已仅授权 " + c.shown + "；OCR 留在本机，只有 Preview 勾选后才随该轮发送");
    EXPECT_EQ(menu.rootTitle, "屏幕上下文 · 已开启 · " + c.shown);
    EXPECT_EQ(menu.scopeTitle, "授权范围 · " + c.shown);
    EXPECT_EQ(written().at("application_name"), c.shown == "TextEditor" ? std::string() : c.shown);
    screen->toggle();
  }
}

TEST_F(AppScreenContextTest, ASwitchOnThatCannotBeVerifiedGrantsNothing) {
  struct Case {
    std::string front;
    std::string window;
    std::string name;
    std::string title;
    std::string says;
    // The program in front a moment after the menu's click, when another one came forward.
    std::string frontLater;
    bool secureInput;
  };
  for (const Case& c : std::vector<Case>{
           {"org.keepassxc.KeePassXC", "org.keepassxc.KeePassXC", "KeePassXC", "vault",
            "密码管理器与密钥环窗口禁止 Screen Context；未读取像素", "", false},
           {"org.gnome.TextEditor", "org.gnome.TextEditor", "gnome-text-editor", "My Password List",
            "标题含密码、验证码等敏感字样的窗口禁止 Screen Context；未读取像素", "", false},
           {"mousepad", "mousepad", "Mousepad", "my-passwords.txt - Mousepad",
            "标题含密码、验证码等敏感字样的窗口禁止 Screen Context；未读取像素", "", false},
           {"firefox", "firefox", "Firefox", "Example Domain", "无法可靠验证当前浏览器 URL/域名；未读取像素", "", false},
           {"firefox", "firefox", "Firefox", "Private Browsing", "隐私/无痕浏览窗口禁止 Screen Context；未读取像素", "", false},
           // The window in front when the menu opened is not the one found a moment later.
           {"org.gnome.TextEditor", "org.gnome.TextEditor", "gnome-text-editor", "notes.txt",
            "当前精确窗口已变化；Screen Context 未开启", "org.gnome.Calculator", false},
           // The program in front shows no window of its own.
           {"org.gnome.TextEditor", "org.gnome.Calculator", "calculator", "",
            "前台应用没有可读取的窗口；Screen Context 未开启", "", false},
           {"org.gnome.TextEditor", "org.gnome.TextEditor", "gnome-text-editor", "notes.txt",
            "密码/安全输入已开启；Screen Context 未开启", "", true},
       }) {
    desktop.frontIdentifier = c.front;
    desktop.windowIdentifier = c.window;
    desktop.name = c.name;
    desktop.title = c.title;
    auto screen = make();
    screen->toggle();
    if (!c.frontLater.empty()) desktop.frontIdentifier = desktop.windowIdentifier = c.frontLater;
    secureInput.set(c.secureInput);
    settle();
    secureInput.set(false);
    EXPECT_EQ(lastTitle(), c.says) << c.window << " " << c.title;
    EXPECT_EQ(screen->service().state(), ScreenContextState::off) << c.window;
    EXPECT_FALSE(screen->repository()->retrievalGate().enabled);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(menu.rootTitle, "屏幕上下文 · 关闭");
  }
}

TEST_F(AppScreenContextTest, WithoutAnApplicationToGrantOrAStoreToKeepItsTextNothingStarts) {
  // Only this program has been in front.
  desktop.process = kOwnProcess;
  auto screen = make();
  screen->toggle();
  settle();
  EXPECT_EQ(lastTitle(), "请先切到要授权的应用，再开启 Screen Context");
  EXPECT_EQ(screen->service().state(), ScreenContextState::off);

  // Remembered as the menu opened, before this program's own window came to the front.
  desktop.process = 4242;
  screen->rememberExternalApplication();
  desktop.process = kOwnProcess;
  screen->rememberExternalApplication();
  desktop.process = 4242;
  screen->toggle();
  settle();
  EXPECT_EQ(screen->service().state(), ScreenContextState::ready);
  screen.reset();

  auto storeless = make(false);
  storeless->toggle();
  settle();
  EXPECT_EQ(lastTitle(), "本地安全存储不可用；Screen Context 未开启");
  EXPECT_EQ(storeless->service().state(), ScreenContextState::off);
  storeless->toggle();
  settle();
  EXPECT_EQ(storeless->service().state(), ScreenContextState::off);
}

TEST_F(AppScreenContextTest, TheRememberedGrantComesBackAtTheLaunchAndAPauseResumesIt) {
  ScreenContextAuthorizationFile::write({"org.mozilla.firefox", std::nullopt, "Docs.Example.com."}, file);
  auto screen = make();
  screen->restoreAuthorization();
  EXPECT_EQ(screen->service().state(), ScreenContextState::ready);
  EXPECT_TRUE(screen->repository()->retrievalGate().enabled);
  // Shown as stored; the policy holds the normalized domain.
  EXPECT_EQ(menu.rootTitle, "屏幕上下文 · 已开启 · firefox");
  EXPECT_EQ(menu.scopeTitle, "授权范围 · firefox · Docs.Example.com.");
  EXPECT_EQ(screen->service().policy()->allowedBrowserDomains, std::set<std::string>{"docs.example.com"});
  EXPECT_EQ(logged.back(), "Screen Context 已按持久化授权自动恢复（原 app/domain 白名单不变）");

  // A privacy boundary paused it; the toggle resumes the same grant.
  screen->closeRetrievalGate();
  screen->pause();
  EXPECT_EQ(menu.toggleTitle, "恢复屏幕上下文");
  screen->toggle();
  EXPECT_EQ(lastTitle(), "Screen Context 已恢复；仍只允许原 app/domain");
  EXPECT_EQ(screen->service().state(), ScreenContextState::ready);
  EXPECT_TRUE(screen->repository()->retrievalGate().enabled);
  EXPECT_TRUE(fs::exists(file));
  screen.reset();

  // A file this program would not have written restores nothing and says nothing.
  const std::size_t shownBefore = titles.shown.size();
  std::ofstream(file, std::ios::trunc) << R"({"version":2,"bundle_id":"org.mozilla.firefox","application_name":""})";
  auto again = make();
  again->restoreAuthorization();
  main.runUntilIdle();
  EXPECT_EQ(again->service().state(), ScreenContextState::off);
  EXPECT_EQ(titles.shown.size(), shownBefore);
}

// The capture the owner asks for goes through the review's guarded capture-and-save: the recognized text is kept
// encrypted and its receipt shown until it expires; turning off deletes it and revokes the capsule on screen.
TEST_F(AppScreenContextTest, CaptureOnceKeepsTheWindowsTextUntilTurningOffDeletesIt) {
  auto screen = make();
  AttachedReview attached(*screen, main);
  promptflow_test::FakeHost& host = attached.host;
  const auto& review = attached.review;
  screen->toggle();
  settle();
  ASSERT_EQ(screen->service().state(), ScreenContextState::ready);

  ASSERT_NO_FATAL_FAILURE(captureOnce(*screen));
  EXPECT_EQ(menu.receiptTitle, "最近凭证 · gnome-text-editor · 300 秒后过期");
  EXPECT_EQ(screen->repository()->trackedCountForTesting(), 1u);
  clock.advance(std::chrono::seconds(300));
  screen->updateMenu();
  EXPECT_EQ(menu.receiptTitle, "最近凭证 · 无");

  const TurnReference shown{Uuid::random(), 1, TurnMode::agent};
  review->setVisiblePromptTurn(shown);
  screen->toggle();
  EXPECT_EQ(screen->repository()->trackedCountForTesting(), 0u);
  ASSERT_EQ(host.capsules.size(), 1u);
  EXPECT_EQ(host.capsules.back().status, ContextCapsuleStatus::revoked("Screen Context was turned off"));
  EXPECT_EQ(host.capsules.back().source->bundleIdentifier, "org.gnome.TextEditor");
  screen->detachPromptReview();
}

// The recent screen text as the context hub searches it: found a minute after its capture, and gone once the
// privacy boundary's steps for a screen lock (the application's, through the one screen-context boundary) have run,
// the decrypted copy of it included; after the unlock nothing from before it comes back.
TEST_F(AppScreenContextTest, TheScreenTextIsFoundAMinuteLaterAndNotAfterALock) {
  auto screen = make();
  AttachedReview attached(*screen, main);
  screen->toggle();
  settle();
  ASSERT_NO_FATAL_FAILURE(captureOnce(*screen));
  const auto source = screen->repository()->contextSource();
  const auto found = [&] {
    const ContextQuery query{"notes", 5, {"screen_ocr"}, {}};
    auto hits = testing::runTask(source->retrieve(query, std::make_shared<ContextRetrievalAuthorization>(), {}));
    return hits.hasError() ? std::size_t{99} : std::move(hits).value().size();
  };
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(found(), 1U);

  ASSERT_EQ(screen->boundaryState(), PrivacyBoundaryServices::ScreenContextState::active);
  screen->closeRetrievalGate();
  screen->pause();
  screen->clearRepository();
  EXPECT_EQ(screen->boundaryState(), PrivacyBoundaryServices::ScreenContextState::paused);
  EXPECT_FALSE(dynamic_cast<const GatedScreenContextSource&>(*source).holdsDecryptedIndex());
  EXPECT_EQ(found(), 0U);
  ASSERT_TRUE(screen->prepareRetrievalForEnable("unused"));
  screen->resume();
  screen->openRetrievalGate();
  EXPECT_EQ(found(), 0U);
  EXPECT_EQ(screen->repository()->trackedCountForTesting(), 0u);
  screen->detachPromptReview();
}

}  // namespace
}  // namespace roridud
