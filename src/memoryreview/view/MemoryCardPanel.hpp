#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "memoryreview/MemoryCardController.hpp"

class QWidget;

namespace roridud {

// The Memory Card's window on the desktop: a frameless Qt tool window that stays on top and never takes the
// keyboard (shown without activation), placed on the primary screen's available area. It draws the content
// values the controller hands it; a press goes back with the presentation it was drawn for. While a card is up
// it takes the Alt+Super chords on the X root window (`MemoryCardChordGrab`) and watches the program's own key
// presses; both end when the card is put away. Concealment wipes every text of the old widget tree (labels,
// the exact content, button titles, pop-up items, tool tips, accessible names and descriptions) before the
// window is hidden, and leaves an empty widget as its content.
// Threading: the Qt main thread; a chord arrives on the grab's thread and is handed to the main thread.
class MemoryCardPanel final : public MemoryCardSurface {
 public:
  struct Options {
    // Grabs the chords on the X display while a card is up; off where there is none (offscreen rendering).
    bool grabsChords = true;
    // Told, as an operator line, which chords another program holds.
    std::function<void(const std::string&)> log;
  };

  explicit MemoryCardPanel(Options options);
  MemoryCardPanel();
  ~MemoryCardPanel() override;
  MemoryCardPanel(const MemoryCardPanel&) = delete;
  MemoryCardPanel& operator=(const MemoryCardPanel&) = delete;

  // A button, pop-up item or chord goes to `controller` while it exists.
  void routeTo(MemoryCardController& controller);
  std::function<void(MemoryCardUIAction, const Uuid&)> onActionPressed;
  std::function<void(int, const Uuid&)> onDestinationChosen;
  std::function<void(MemoryCardUIAction)> onShortcut;

  [[nodiscard]] std::optional<MemoryCardRect> targetVisibleFrame() override;
  void show(const MemoryCardReviewLayout& content, std::optional<MemoryCardRect> frame) override;
  void showDestinationSelection(const MemoryDestinationSelectionLayout& content,
                                std::optional<MemoryCardRect> frame) override;
  void disableDestinationSelection() override;
  void conceal() override;
  [[nodiscard]] bool isVisible() const override;

  // The window, created with the panel; for tests and the composition.
  [[nodiscard]] QWidget* window() const;
  // Whether the chords are grabbed now, and which another program held when they were taken.
  [[nodiscard]] bool chordsGrabbed() const;
  [[nodiscard]] const std::vector<std::string>& refusedChords() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
