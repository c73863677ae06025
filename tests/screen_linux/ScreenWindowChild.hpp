#pragma once

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// The window the capture reads: this test program started again with RORIDUD_SCREEN_TEST_WINDOW set, showing
// known English and Chinese lines under the title RORIDUD_SCREEN_TEST_TITLE, with RORIDUD_SCREEN_TEST_APP as its
// application name (the class part of its WM_CLASS). RORIDUD_SCREEN_TEST_SIZE ("WxH") makes it that large and fills
// it with repeated lines of text. Writes "ready" to standard error once it has been painted.
// Called from a static initializer of the test program; returns false at once in the test itself.
inline bool runScreenWindowChildIfAsked() {
  if (childAction("RORIDUD_SCREEN_TEST_WINDOW") == nullptr) return false;
  static int argc = 1;
  static char name[] = "screen-test-window";
  static char* argv[] = {name, nullptr};
  QApplication::setApplicationName(QString::fromUtf8(std::getenv("RORIDUD_SCREEN_TEST_APP")));
  QApplication application(argc, argv);
  QLabel label;
  label.setWindowTitle(QString::fromUtf8(std::getenv("RORIDUD_SCREEN_TEST_TITLE")));
  QString lines = QString::fromUtf8("Quarterly invoice summary\nThe shipment arrives on Tuesday\n屏幕上下文测试\n");
  int width = 640;
  int height = 360;
  if (const char* size = std::getenv("RORIDUD_SCREEN_TEST_SIZE")) {
    std::sscanf(size, "%dx%d", &width, &height);
    const QString block = lines;
    for (int row = 0; row < height / 90; ++row) lines += block;
  }
  label.setText(lines);
  label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label.setStyleSheet("QLabel { background: white; color: black; font-size: 22px; padding: 24px; }");
  label.resize(width, height);
  label.show();
  QTimer::singleShot(500, [] {
    std::fputs("ready\n", stderr);
    std::fflush(stderr);
  });
  const int status = application.exec();
  std::_Exit(status);
}

// The screen test window started on the display `environment` names (with the window variables added), once it
// has been painted and the window manager has made it the active window. `error` says which of the two did not
// happen; empty when the window is in front.
struct ShownScreenWindow {
  std::unique_ptr<ChildProgram> program;
  std::string error;
};
inline ShownScreenWindow showScreenWindow(std::map<std::string, std::optional<std::string>> environment,
                                          const std::string& application, const std::string& title) {
  const std::string display = environment["DISPLAY"].value_or("");
  environment["RORIDUD_SCREEN_TEST_WINDOW"] = "1";
  environment["RORIDUD_SCREEN_TEST_APP"] = application;
  environment["RORIDUD_SCREEN_TEST_TITLE"] = title;
  environment.try_emplace("QT_QPA_PLATFORM", "xcb");
  ShownScreenWindow shown{
      std::make_unique<ChildProgram>(std::vector<std::string>{"/proc/self/exe", "--gtest_filter=-*"}, environment), ""};
  if (!shown.program->waitForLine("ready", processBudget)) {
    shown.error = "the window did not show: " + shown.program->errorOutput();
    return shown;
  }
  X11WindowServerSnapshot windows(display);
  const auto end = std::chrono::steady_clock::now() + processBudget;
  while (std::chrono::steady_clock::now() < end) {
    const auto front = windows.frontmostApplication();
    if (front && front->processIdentifier == shown.program->pid()) return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shown.error = "the window never came to the front";
  return shown;
}

}  // namespace roridud::testing
