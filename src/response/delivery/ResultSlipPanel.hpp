#pragma once

#include <optional>
#include <string>

namespace roridud {

// A screen's visible area (outside panels and docks) in pixels, origin top-left, y growing downwards.
struct ResultSlipScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const ResultSlipScreenArea&, const ResultSlipScreenArea&) = default;
};

// What one rebuild of the slip shows.
struct ResultSlipContent {
  // The summary button's title: one line, truncated at its tail by the view.
  std::string summary;
  bool expanded = false;
  // False for a secret answer: the copy button is hidden and disabled.
  bool copyAvailable = true;
  // The canonical text, shown only while expanded.
  std::string fullText;
  // The accessibility help of the slip, and its label under the full text while expanded.
  std::optional<std::string> sourceSummary;

  friend bool operator==(const ResultSlipContent&, const ResultSlipContent&) = default;
};

// The result slip's window as its controller drives it: a 440-wide floating panel, 48 high collapsed and 226
// expanded, that never becomes the key or main window, so the application the user works in keeps the keyboard
// and a paste lands there. The Qt panel lives in response/delivery/view; tests of the controller use a recorder.
// The panel's buttons call the controller's pressed handlers.
// Threading: the main thread only.
class ResultSlipPanel {
 public:
  static constexpr int kWidth = 440;
  static constexpr int kCollapsedHeight = 48;
  static constexpr int kExpandedHeight = 226;
  // Below the top of the visible area (the menu bar's foot).
  static constexpr int kTopMargin = 56;

  ResultSlipPanel() = default;
  ResultSlipPanel(const ResultSlipPanel&) = delete;
  ResultSlipPanel& operator=(const ResultSlipPanel&) = delete;
  virtual ~ResultSlipPanel() = default;

  // Replaces the content with a new view of this content's size.
  virtual void showContent(const ResultSlipContent& content) = 0;
  // Moves the window's top-left corner to this point of the desktop.
  virtual void moveTo(int x, int y) = 0;
  // Shows the window above others without activating it or taking focus.
  virtual void orderFrontWithoutActivating() = 0;
  [[nodiscard]] virtual bool isVisible() const = 0;
  // Hides the window and replaces its content with an empty view.
  virtual void orderOutAndEmpty() = 0;
};

}  // namespace roridud
