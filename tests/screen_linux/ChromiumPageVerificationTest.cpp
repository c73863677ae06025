#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Sha256Hex.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "platform/linux/atspi/AtspiBrowserPageQuery.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"
#include "support/RunTask.hpp"
#include "support/ScopedEnvironment.hpp"

// The desktop is the program's one AT-SPI desktop (delivery_linux/LinuxDesktop.hpp), which ScreenSecureInputTest's
// environment ends after the last test.

namespace roridud {
namespace {

// Two pages on loopback, told apart by their titles, from a server that serves each connection on a thread of its
// own: the browser keeps idle connections open, and a private window's profile opens its own beside them.
struct PageServer {
  PageServer() {
    for (const char* title : {"alpha", "beta"}) {
      std::ofstream(pages.path() / title) << "<html><head><title>" << (title[0] == 'a' ? "Alpha" : "Beta")
                                          << " page</title></head><body><p>" << title << "</p></body></html>";
    }
    server = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{
            "/usr/bin/python3", "-c",
            "import functools, http.server, sys\n"
            "class Pages(http.server.SimpleHTTPRequestHandler):\n"
            "    extensions_map = {'': 'text/html'}\n"
            "    def log_message(self, *arguments): pass\n"
            "served = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Pages, directory=sys.argv[1]))\n"
            "print('port', served.server_address[1], file=sys.stderr, flush=True)\n"
            "served.serve_forever()\n",
            pages.path().string()},
        std::map<std::string, std::optional<std::string>>{});
    if (server->waitForLine("port", testing::processBudget)) {
      const std::string said = server->errorOutput();
      port = said.substr(said.find("port ") + 5, said.find('\n') - said.find("port ") - 5);
    }
  }
  [[nodiscard]] std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }

  testing::TemporaryDirectory pages;
  std::unique_ptr<testing::ChildProgram> server;
  std::string port;
};

// Debian's chromium on the desktop with a profile of its own; a second start with the same profile opens its
// pages in the running browser and ends. As root, as these desktops run, it starts only without its sandbox.
struct Chromium {
  Chromium(const std::string& profile, std::vector<std::string> flags, std::vector<std::string> urls) {
    std::vector<std::string> arguments{"/usr/bin/chromium", "--no-first-run", "--no-default-browser-check",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--disable-gpu", "--password-store=basic",
                                       "--log-level=3", "--user-data-dir=" + profile};
    if (::geteuid() == 0) arguments.emplace_back("--no-sandbox");
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    program = std::make_unique<testing::ChildProgram>(arguments, testing::linuxDesktop().session.childEnvironment());
  }
  ~Chromium() {
    program->signal(SIGTERM);
    (void)program->waitForExit(testing::processBudget);
  }
  // A start that hands its pages to the browser already running with that profile, and ends.
  static bool handOver(const std::string& profile, std::vector<std::string> flags, std::vector<std::string> urls) {
    Chromium second(profile, std::move(flags), std::move(urls));
    const auto status = second.program->waitForExit(testing::processBudget);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  std::unique_ptr<testing::ChildProgram> program;
};

// The capture layer over the desktop's own windows, verifying a browser window's page over the accessibility bus
// within the default deadline.
struct VerifyingRig {
  std::optional<ScreenWindowCandidate> candidate() {
    auto outcome = testing::runTask(provider.frontmostCandidate());
    if (outcome.hasError()) {
      const auto failure = testing::failureOf<ScreenContextFailure>(outcome);
      lastError = failure ? std::optional(failure->code()) : std::nullopt;
      return std::nullopt;
    }
    lastError.reset();
    return std::move(outcome).value();
  }
  // The active window's title as the window server tells it, read on the test's thread through ports of its own;
  // empty when no window is active.
  std::string frontTitle() {
    const auto front = lookWindows.frontmostApplication();
    if (!front || !front->activeWindow) return {};
    for (const CapturableWindow& window : lookPixels.capturableWindows()) {
      if (window.windowID == *front->activeWindow) return window.title;
    }
    return {};
  }

  const std::string display = std::getenv("DISPLAY");
  X11WindowServerSnapshot lookWindows{display};
  X11WindowPixelCapture lookPixels{display};
  X11WindowServerSnapshot windows{display};
  X11WindowPixelCapture pixels{display};
  AtspiBrowserPageQuery browserPages;
  HardDeadlineBrowserPageVerifier verifier{&browserPages, HardDeadlineBrowserPageVerifier::kDefaultDeadlineSeconds,
                                           SystemClock::shared()};
  struct NoRecognition final : ScreenTextRecognizing {
    Task<ScreenRecognizedText> recognizeText(std::shared_ptr<const GrayImage>) override {
      throw ScreenContextFailure(ScreenContextError::captureUnavailable);
    }
  } recognizer;
  SerialQueue desktopQueue{"chromium-test-capture"};
  FrontmostWindowOCRProvider provider{
      {desktopQueue, windows, pixels, verifier, recognizer, SystemClock::shared(), [] { return false; }}};
  std::optional<ScreenContextError> lastError;
};

std::string digestOf(const std::string& url) { return crypto::sha256Hex(std::string_view(url)); }

// Chromium started while the desktop's accessibility was off, and without being told to expose its pages, is not
// on the accessibility bus: its window is refused as one whose page cannot be verified.
TEST(ChromiumPageVerificationTest, ABrowserThatDoesNotExposeItsPagesIsRefused) {
  RORIDUD_REQUIRE_LINUX_DESKTOP();
  ASSERT_TRUE(testing::linuxDesktop().session.setDesktopAccessibility(false));
  PageServer server;
  ASSERT_FALSE(server.port.empty()) << server.server->errorOutput();
  testing::TemporaryDirectory profile;
  Chromium browser(profile.path().string(), {}, {server.url("/alpha")});
  VerifyingRig rig;
  ASSERT_TRUE(testing::eventually([&] { return rig.frontTitle() == "Alpha page - Chromium"; })) << rig.frontTitle();
  EXPECT_EQ(rig.candidate(), std::nullopt);
  EXPECT_EQ(rig.lastError, ScreenContextError::browserIdentityUnavailable);
}

// With the desktop's accessibility on (as Roridud switches it) and the browser told to expose its pages, the front
// window's showing tab is verified: its host and the digest of its exact URL, query and fragment included, whichever
// of its tabs it is. A private window of the same browser is refused, though its window title does not say so.
TEST(ChromiumPageVerificationTest, TheFrontWindowsShowingTabIsVerifiedAndAPrivateWindowRefused) {
  RORIDUD_REQUIRE_LINUX_DESKTOP();
  ASSERT_TRUE(testing::linuxDesktop().backend->requestTrust());
  PageServer server;
  ASSERT_FALSE(server.port.empty()) << server.server->errorOutput();
  testing::TemporaryDirectory profile;
  const std::string alpha = server.url("/alpha?q=1#part");
  const std::string beta = server.url("/beta");
  Chromium browser(profile.path().string(), {"--force-renderer-accessibility"}, {alpha, beta});
  VerifyingRig rig;
  std::optional<ScreenWindowCandidate> seen;
  const auto verifiedAs = [&](const std::string& url) {
    return testing::eventually([&] {
      seen = rig.candidate();
      return seen && seen->browserPageDigest == digestOf(url);
    });
  };
  ASSERT_TRUE(verifiedAs(alpha)) << "last refusal " << static_cast<int>(rig.lastError.value_or(ScreenContextError::notEnabled));
  EXPECT_EQ(seen->browserDomain, "127.0.0.1");
  const std::uint32_t window = seen->windowID;

  // A page opened later shows in a new tab of the same window.
  const std::string gamma = server.url("/beta?tab=3");
  ASSERT_TRUE(Chromium::handOver(profile.path().string(), {}, {gamma}));
  ASSERT_TRUE(verifiedAs(gamma));
  EXPECT_EQ(seen->windowID, window);

  const std::string secret = server.url("/alpha#private");
  ASSERT_TRUE(Chromium::handOver(profile.path().string(), {"--incognito"}, {secret}));
  bool privatePageVerified = false;
  EXPECT_TRUE(testing::eventually([&] {
    seen = rig.candidate();
    if (seen && seen->browserPageDigest == digestOf(secret)) privatePageVerified = true;
    return !seen && rig.lastError == ScreenContextError::privateBrowserWindow;
  })) << "last refusal " << static_cast<int>(rig.lastError.value_or(ScreenContextError::notEnabled)) << ", front "
         << rig.frontTitle() << ", seen " << (seen ? seen->windowTitle + " " + seen->browserPageDigest.value_or("") : "");
  EXPECT_FALSE(privatePageVerified);
  EXPECT_EQ(rig.frontTitle(), "Alpha page - Chromium");
}

}  // namespace
}  // namespace roridud
