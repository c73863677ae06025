#pragma once

#include <memory>
#include <optional>

#include "response/delivery/ResultSlipPanel.hpp"

class QLabel;
class QPushButton;
class QTextEdit;
class QWidget;

namespace roridud {

class ResultSlipController;

// The result slip's window in Qt: a frameless, translucent, always-on-top tool window that never accepts focus
// and is shown without activating, so the focused application keeps the keyboard and a paste lands there. Its
// buttons call the controller; every control carries an accessible name.
// Threading: the Qt main thread.
class QtResultSlipPanel final : public ResultSlipPanel {
 public:
  // Texts of the slip, shown and announced exactly as written.
  static constexpr const char* kGroupLabel = "Roridud result";
  static constexpr const char* kShowFullLabel = "Show full result";
  static constexpr const char* kCollapseTooltip = "Collapse result";
  static constexpr const char* kCollapseLabel = "Collapse full result";
  static constexpr const char* kPasteTitle = "Paste";
  static constexpr const char* kPasteLabel = "Paste full result";
  static constexpr const char* kCopyTitle = "Copy";
  static constexpr const char* kCopyLabel = "Copy full result";
  static constexpr const char* kDismissTitle = "\u00d7";
  static constexpr const char* kDismissLabel = "Dismiss result";
  static constexpr const char* kFullTextLabel = "Full result";
  static constexpr const char* kSourcesLabel = "Result sources";
  static constexpr const char* kWindowIdentifier = "roridud.result-slip.window";
  static constexpr const char* kSummaryIdentifier = "roridud.result-slip.summary";
  static constexpr const char* kSourcesIdentifier = "roridud.result-slip.sources";

  explicit QtResultSlipPanel(ResultSlipController& controller);
  ~QtResultSlipPanel() override;

  void showContent(const ResultSlipContent& content) override;
  void moveTo(int x, int y) override;
  void orderFrontWithoutActivating() override;
  [[nodiscard]] bool isVisible() const override;
  void orderOutAndEmpty() override;

  [[nodiscard]] QWidget& window() const;
  // The shown content and its controls, or none after retirement.
  [[nodiscard]] QWidget* content() const;
  [[nodiscard]] QPushButton* summaryButton() const;
  [[nodiscard]] QPushButton* pasteButton() const;
  [[nodiscard]] QPushButton* copyButton() const;
  [[nodiscard]] QPushButton* dismissButton() const;
  [[nodiscard]] QTextEdit* fullTextView() const;
  [[nodiscard]] QLabel* sourceSummaryLabel() const;

  // The primary screen's available area, else the first screen's; none without screens.
  [[nodiscard]] static std::optional<ResultSlipScreenArea> defaultTargetScreen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
