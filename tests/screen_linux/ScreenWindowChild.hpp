#pragma once

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdint>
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

// A screenful of an editor's dense text, the same every time: `rows` lines of at most `columns` characters of
// code and prose in English, every ninth a line of Chinese (two columns a character). The first line is the test
// window's own first line.
inline std::vector<std::string> denseScreenLines(int columns, int rows) {
  static const char* const words[] = {
      "const", "auto", "return", "invoice", "shipment", "quarterly", "summary", "window", "buffer", "render",
      "static", "struct", "template", "request", "response", "deadline", "parser", "thread", "queue", "status",
      "format", "record", "digest", "capture", "monday", "tuesday", "account", "balance", "total", "payment",
      "value", "index", "result", "string", "vector", "update", "delete", "insert", "column", "version"};
  static const char* const marks[] = {" = ", "(", ") ", ", ", "; ", ".", " -> ", " + ", ": ", " "};
  static const char* const chinese = "屏幕上下文测试发票汇总发货安排周二到达季度账户余额付款记录";
  std::vector<std::string> lines{"Quarterly invoice summary"};
  std::uint32_t state = 0x2468'ace1u;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1'103'515'245u + 12'345u;
    return (state >> 8) % bound;
  };
  for (int row = 1; row < rows; ++row) {
    std::string line;
    if (row % 9 == 0) {
      // Each character is three bytes of UTF-8 and two columns wide.
      const std::string all(chinese);
      const std::size_t characters = all.size() / 3;
      for (int column = 0; column + 2 <= columns - 4; column += 2) {
        line += all.substr(3 * ((static_cast<std::size_t>(column / 2) + row) % characters), 3);
      }
    } else {
      line.append(static_cast<std::size_t>(2 * next(4)), ' ');
      while (true) {
        std::string piece = std::string(words[next(std::size(words))]) + marks[next(std::size(marks))];
        if (next(7) == 0) piece += std::to_string(next(10'000)) + " ";
        if (static_cast<int>(line.size() + piece.size()) > columns - 2) break;
        line += piece;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The window the capture reads: this test program started again with RORIDUD_SCREEN_TEST_WINDOW set, showing
// known English and Chinese lines under the title RORIDUD_SCREEN_TEST_TITLE, with RORIDUD_SCREEN_TEST_APP as its
// application name (the class part of its WM_CLASS). RORIDUD_SCREEN_TEST_SIZE ("WxH") makes it that large and fills
// it with repeated lines of text; RORIDUD_SCREEN_TEST_DENSE set fills it instead with an editor's dense 13-pixel text
// (denseScreenLines). Writes "ready" to standard error once it has been painted.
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
  label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (std::getenv("RORIDUD_SCREEN_TEST_DENSE") != nullptr) {
    QFont font("DejaVu Sans Mono");
    font.setPixelSize(13);
    label.setFont(font);
    label.setStyleSheet("QLabel { background: white; color: black; padding: 8px; }");
    const QFontMetrics metrics(font);
    lines.clear();
    for (const std::string& line : denseScreenLines((width - 16) / metrics.horizontalAdvance('x'),
                                                    (height - 16) / metrics.lineSpacing())) {
      lines += QString::fromStdString(line) + "\n";
    }
  } else {
    label.setStyleSheet("QLabel { background: white; color: black; font-size: 22px; padding: 24px; }");
  }
  label.setText(lines);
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
