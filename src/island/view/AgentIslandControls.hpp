#pragma once

#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace roridud {

// The floating panel that holds the island: a frameless tool window above other windows that does not take
// focus, except while its owner grants text input. Escape asks for focus to be given back, never closes it.
class AgentIslandPanel final : public QWidget {
 public:
  static constexpr double standardResizeSeconds = 0.2;

  AgentIslandPanel();

  [[nodiscard]] bool allowsTextInput() const { return allowsTextInput_; }
  // While false the window cannot become active, so its field cannot take typing. A shown window stays mapped
  // through the change: only its input hint changes, so the window manager keeps its workspace and stacking.
  void setAllowsTextInput(bool allows);
  // The override when set, else the standard duration.
  [[nodiscard]] double animationResizeTime() const;
  // Moves and resizes with an animation of `animationResizeTime()`.
  void animateToFrame(const QRect& frame);

  std::function<void()> onCancelFocusLease;
  std::optional<double> resizeDurationOverride;
  // Called with the native window each time the window is about to be mapped: a window manager forgets what it
  // kept of a window (its workspaces, its states) when it is withdrawn, so it is told again before each map.
  std::function<void(std::uintptr_t window)> beforeMap;

  // Without a compositing manager a window's alpha is not blended, and what the island leaves transparent (the
  // corners below its rounded outline) shows black. While set, the window is cut to the outline of the island
  // view it holds and filled with the island's colour wherever that view does not reach yet.
  void setOpaqueShape(bool opaque);
  [[nodiscard]] bool opaqueShape() const { return opaqueShape_; }
  // Cuts the window again to the outline of the island view now on top, at the window's size.
  void updateShape();

  void setVisible(bool visible) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool allowsTextInput_ = false;
  bool opaqueShape_ = false;
};

enum class AgentIslandControlVisualState { idle, hover, pressed };

// The flat, rounded button of every island action, with hover and pressed backgrounds, operable from the
// keyboard while it has focus (Space, Return and Enter click; Tab and Shift-Tab move along the island's loop).
class AgentIslandButton final : public QPushButton {
 public:
  AgentIslandButton(const QString& title, const QColor& foreground, const QColor& background, const QFont& font,
                    std::function<void()> handler, QWidget* parent = nullptr);

  [[nodiscard]] const QColor& idleColor() const { return idleColor_; }
  [[nodiscard]] const QColor& hoverColor() const { return hoverColor_; }
  [[nodiscard]] const QColor& currentBackground() const { return background_; }
  [[nodiscard]] bool hasHighContrastBorder() const { return highContrastBorder_; }
  void applyHighContrastAppearance();
  void setVisualStateForTesting(AgentIslandControlVisualState state);
  void fire();

  std::function<void()> actionHandler;
  std::function<void(bool forward)> onKeyboardNavigation;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void setBackground(const QColor& colour);

  QColor foreground_;
  QColor idleColor_;
  QColor hoverColor_;
  QColor background_;
  bool highContrastBorder_ = false;
};

// The one-line field for an exact answer to an agent's question. Answers are passed on trimmed and cut to
// `maximumCharacters` characters; a blank Return sends nothing.
class AgentIslandAnswerField final : public QLineEdit {
 public:
  static constexpr int maximumCharacters = 1200;
  static constexpr const char* placeholder = "Type an exact answer\u2026";

  explicit AgentIslandAnswerField(QWidget* parent = nullptr);

  void setFocusedAppearance(bool focused);
  void applyHighContrastAppearance();
  [[nodiscard]] bool showsFocusedBorder() const { return focusedBorder_; }

  std::function<void(const std::string&)> onSubmit;
  std::function<void()> onCancel;
  std::function<void(bool)> onFocus;
  std::function<void()> onEndEditing;
  std::function<void(const std::string&)> onChange;
  std::function<void(bool forward)> onKeyboardNavigation;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void restyle();

  bool focusedBorder_ = false;
  bool highContrast_ = false;
};

// The first `maximumCharacters` characters (grapheme clusters) of an answer, trimmed of white space and line
// breaks; empty when nothing is left.
[[nodiscard]] std::string islandAnswerText(const QString& text);

}  // namespace roridud
