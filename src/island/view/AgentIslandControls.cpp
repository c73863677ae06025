/*
 * Supplies the island's frameless window together with the button and the one-line answer field
 * placed on it. None of the three decides what an action means: input is turned into calls to
 * callbacks that the owner sets, and an unset callback is skipped. Tab is taken by the focused
 * control and handed out as forward or backward, while Escape goes to the answer field first and
 * reaches the window only if no child consumed it. The window starts out refusing keyboard focus,
 * so typing needs `setAllowsTextInput(true)` beforehand. Its opaque mode cuts the window with a
 * mask that has to follow both its size and the island view's corner radius.
 */
#include "island/view/AgentIslandControls.hpp"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QTransform>
#include <QWindow>

#include "base/Text.hpp"
#include "island/view/AgentIslandShellView.hpp"
#include "island/view/AgentIslandTheme.hpp"

namespace roridud {

namespace {

// Alpha is written as a fraction with three decimals, so an opaque red becomes
// `rgba(255,0,0,1.000)`.
QString colourCss(const QColor& colour) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(colour.alphaF(), 0, 'f', 3);
}

// Moves each channel, alpha included, the given fraction of its remaining way to 1: at 0.08, a
// channel of 0.5 becomes 0.54. Because alpha rises too, a fully transparent background still gains
// a faint wash. An invalid colour comes back unchanged.
QColor blendedTowardWhite(const QColor& colour, double fraction) {
  if (!colour.isValid()) return colour;
  const auto toward = [&](double channel) { return channel + (1.0 - channel) * fraction; };
  return QColor::fromRgbF(static_cast<float>(toward(colour.redF())), static_cast<float>(toward(colour.greenF())),
                          static_cast<float>(toward(colour.blueF())),
                          static_cast<float>(colour.alphaF() + (1.0 - colour.alphaF()) * fraction));
}

// Shift is left out on purpose of the mask, so that Shift+Tab still counts as navigation; code
// that must refuse Shift adds it itself.
constexpr Qt::KeyboardModifiers commandKeys = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

}  // namespace

// Trims before cutting, so surrounding blanks do not use up the character limit: "  yes " gives
// "yes", and a text of blanks alone gives an empty string. The limit counts graphemes, not bytes,
// so the cut never splits a character.
std::string islandAnswerText(const QString& value) {
  const std::string utf8 = value.toStdString();
  return std::string(text::graphemePrefix(text::trimmed(utf8), AgentIslandAnswerField::maximumCharacters));
}

// --- Panel -----------------------------------------------------------------------------------------------------

AgentIslandPanel::AgentIslandPanel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                            Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setObjectName(QStringLiteral("roridud.agent-island.window"));
  setWindowTitle(QStringLiteral("Roridud Agent Island"));
}

// Keeps two settings in step: whether the window manager may give the panel focus, and whether
// showing it activates it. Before a native window exists the flag can simply be set, as nothing is
// mapped yet.
void AgentIslandPanel::setAllowsTextInput(bool allows) {
  if (allows == allowsTextInput_) return;
  allowsTextInput_ = allows;
  setAttribute(Qt::WA_ShowWithoutActivating, !allows);
  QWindow* native = windowHandle();
  if (native == nullptr) {
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, !allows);
    return;
  }
  // QWidget::setWindowFlag would recreate the window, unmapping it: the window manager would then forget that it
  // is on every workspace and put it back on the current one. The native window changes its input hint in place.
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowDoesNotAcceptFocus, !allows);
  // Updates only the widget's own record of its flags; the following call changes the native
  // window. Without this record, a later `windowFlags()` would return the old hint.
  overrideWindowFlags(flags);
  native->setFlags(flags);
}

void AgentIslandPanel::setVisible(bool visible) {
  // `winId()` creates the native window if there is none, so the hook gets a usable id while the
  // window is still unmapped. It runs on each change from hidden to visible, not when a visible
  // panel is shown again.
  if (visible && !isVisible() && beforeMap) beforeMap(static_cast<std::uintptr_t>(winId()));
  QWidget::setVisible(visible);
}

void AgentIslandPanel::setOpaqueShape(bool opaque) {
  if (opaque == opaqueShape_) return;
  opaqueShape_ = opaque;
  updateShape();
  update();
}

// Needs a fresh call whenever the size changes, since the mask is a fixed region in window
// coordinates.
void AgentIslandPanel::updateShape() {
  if (!opaqueShape_) {
    clearMask();
    return;
  }
  // The island view on top decides the corners; while none is there yet, the rounding the full-size views use.
  double radius = 14;
  const QObjectList& views = children();
  // Later children are stacked higher, so the reverse walk meets the topmost view first. The cast
  // skips children of other kinds, such as a running animation. `isHidden()` is used because it is
  // also false for a view that merely waits for the panel to be shown.
  for (auto child = views.rbegin(); child != views.rend(); ++child) {
    const auto* view = dynamic_cast<const AgentIslandShellView*>(*child);
    if (view != nullptr && !view->isHidden()) {
      radius = view->lowerCornerRadius;
      break;
    }
  }
  // The outline is stated with y up; the window's y grows downward.
  const QTransform flip(1, 0, 0, -1, 0, height());
  const QPainterPath outline = flip.map(AgentIslandShellView::maskPath(QSizeF(size()), radius));
  setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

// Outside opaque mode nothing is painted, which leaves the translucent window clear around its
// children. In opaque mode the whole rectangle is filled and the mask takes off the corners.
void AgentIslandPanel::paintEvent(QPaintEvent*) {
  if (!opaqueShape_) return;
  QPainter painter(this);
  painter.fillRect(rect(), AgentIslandTheme::silhouette());
}

void AgentIslandPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (opaqueShape_) updateShape();
}

double AgentIslandPanel::animationResizeTime() const { return resizeDurationOverride.value_or(standardResizeSeconds); }

void AgentIslandPanel::animateToFrame(const QRect& frame) {
  auto* animation = new QPropertyAnimation(this, "geometry", this);
  animation->setDuration(static_cast<int>(std::lround(animationResizeTime() * 1000)));
  animation->setStartValue(geometry());
  animation->setEndValue(frame);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AgentIslandPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (onCancelFocusLease) onCancelFocusLease();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// --- Button ----------------------------------------------------------------------------------------------------

AgentIslandButton::AgentIslandButton(const QString& title, const QColor& foreground, const QColor& background,
                                     const QFont& font, std::function<void()> handler, QWidget* parent)
    : QPushButton(title, parent),
      actionHandler(std::move(handler)),
      foreground_(foreground),
      idleColor_(background),
      hoverColor_(blendedTowardWhite(background, 0.08)),
      background_(background) {
  setFont(font);
  setFlat(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setAccessibleName(title);
  // Mouse clicks and the keyboard's `click()` both arrive through this signal, so the handler has
  // a single entry point. It is looked up at each click, so a replaced `actionHandler` takes
  // effect at once.
  connect(this, &QPushButton::clicked, this, [this] { fire(); });
}

void AgentIslandButton::fire() {
  if (actionHandler) actionHandler();
}

void AgentIslandButton::setBackground(const QColor& colour) {
  background_ = colour;
  update();
}

void AgentIslandButton::applyHighContrastAppearance() {
  // A button whose idle background is practically transparent gets no border, so text-only buttons
  // stay unframed.
  if (idleColor_.alphaF() > 0.01F) highContrastBorder_ = true;
  update();
}

void AgentIslandButton::setVisualStateForTesting(AgentIslandControlVisualState state) {
  switch (state) {
    case AgentIslandControlVisualState::idle: setBackground(idleColor_); break;
    case AgentIslandControlVisualState::hover: setBackground(hoverColor_); break;
    case AgentIslandControlVisualState::pressed: setBackground(AgentIslandTheme::pressedOverlay()); break;
  }
}

bool AgentIslandButton::event(QEvent* event) {
  // Tab reaches the button before the window's focus chain, so that the island's own loop decides.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && hasFocus() &&
        (key->modifiers() & commandKeys) == Qt::NoModifier) {
      // Shift+Tab may arrive as Backtab or as Tab with Shift held; both count as backward. The key
      // is swallowed even with no callback set, so Qt's own focus chain never moves on it.
      const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
      if (onKeyboardNavigation) onKeyboardNavigation(forward);
      return true;
    }
  }
  return QPushButton::event(event);
}

void AgentIslandButton::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool activation = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
  // Only these four modifiers are tested, so Enter on the numeric keypad, which carries the keypad
  // modifier, still activates the button.
  const bool plain = (event->modifiers() & (commandKeys | Qt::ShiftModifier)) == Qt::NoModifier;
  if (hasFocus() && activation && plain) {
    click();
    return;
  }
  // A modified Space is no click here, although Qt's own button would take it as one.
  if (key == Qt::Key_Space) {
    // The base widget ignores the key, which lets it travel on to the parent.
    QWidget::keyPressEvent(event);
    return;
  }
  QPushButton::keyPressEvent(event);
}

void AgentIslandButton::enterEvent(QEnterEvent* event) {
  setBackground(hoverColor_);
  QPushButton::enterEvent(event);
}

void AgentIslandButton::leaveEvent(QEvent* event) {
  setBackground(idleColor_);
  QPushButton::leaveEvent(event);
}

void AgentIslandButton::mousePressEvent(QMouseEvent* event) {
  setBackground(AgentIslandTheme::pressedOverlay());
  QPushButton::mousePressEvent(event);
}

void AgentIslandButton::mouseReleaseEvent(QMouseEvent* event) {
  QPushButton::mouseReleaseEvent(event);
  setBackground(idleColor_);
}

void AgentIslandButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The half-pixel inset puts the centre of a 1-pixel stroke on pixel centres: at a width of 80
  // the outline runs from 0.5 to 79.5, so the border stays sharp and inside the widget.
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(area, 6, 6);
  painter.fillPath(shape, background_);
  if (highContrastBorder_) {
    QColor border(255, 255, 255);
    border.setAlphaF(0.3F);
    painter.strokePath(shape, QPen(border, 1));
  }
  if (hasFocus()) painter.strokePath(shape, QPen(AgentIslandTheme::activeBlue(), 1.5));
  painter.setPen(foreground_);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width() - 4));
}

// --- Answer field ----------------------------------------------------------------------------------------------

AgentIslandAnswerField::AgentIslandAnswerField(QWidget* parent) : QLineEdit(parent) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(10);
  font.setWeight(QFont::Normal);
  setFont(font);
  setFrame(false);
  setPlaceholderText(QString::fromUtf8(placeholder));
  setObjectName(QStringLiteral("roridud.agent-island.answer"));
  setAccessibleName(QStringLiteral("Answer the exact agent question"));
  restyle();
  // `textEdited` fires for the user's edits but not for `setText`, so putting a draft back does
  // not report it as a change. The reported text is limited in length yet not trimmed, unlike a
  // submitted answer.
  connect(this, &QLineEdit::textEdited, this, [this](const QString& value) {
    if (onChange) onChange(std::string(text::graphemePrefix(value.toStdString(), maximumCharacters)));
  });
}

// Rebuilds the whole style from the two flags, so focus and high contrast may change in any order.
// The focus border wins over the high-contrast one, which returns when focus leaves.
void AgentIslandAnswerField::restyle() {
  const QColor placeholderColour =
      highContrast_ ? AgentIslandTheme::highContrastTertiaryText() : AgentIslandTheme::tertiaryText();
  QPalette palette = this->palette();
  palette.setColor(QPalette::PlaceholderText, placeholderColour);
  setPalette(palette);
  QString border = QStringLiteral("border: 0px;");
  if (focusedBorder_) {
    QColor cyan = AgentIslandTheme::questionCyan();
    cyan.setAlphaF(0.85F);
    border = QStringLiteral("border: 1px solid %1;").arg(colourCss(cyan));
  } else if (highContrast_) {
    border = QStringLiteral("border: 1px solid rgba(255,255,255,0.300);");
  }
  setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border-radius: 6px; padding: 0 6px; %3 }")
                    .arg(colourCss(AgentIslandTheme::interactionRow()), colourCss(AgentIslandTheme::primaryText()),
                         border));
}

void AgentIslandAnswerField::setFocusedAppearance(bool focused) {
  focusedBorder_ = focused;
  restyle();
}

void AgentIslandAnswerField::applyHighContrastAppearance() {
  highContrast_ = true;
  restyle();
}

bool AgentIslandAnswerField::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Unlike on the button, modifiers such as Ctrl do not exempt Tab here; it never reaches the
    // line edit.
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
      if (onKeyboardNavigation) onKeyboardNavigation(forward);
      return true;
    }
  }
  return QLineEdit::event(event);
}

void AgentIslandAnswerField::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      const std::string answer = islandAnswerText(text());
      // An answer that is empty after trimming is not submitted, and Return is consumed all the
      // same. As the base class never sees the key, `returnPressed` is not emitted either.
      if (!answer.empty() && onSubmit) onSubmit(answer);
      return;
    }
    case Qt::Key_Escape:
      // Handled here, Escape does not go on to the panel, so the panel's own cancel callback does
      // not run as well.
      if (onCancel) onCancel();
      return;
    default: QLineEdit::keyPressEvent(event);
  }
}

void AgentIslandAnswerField::mousePressEvent(QMouseEvent* event) {
  // Reports the click before Qt handles it, because the window may not have keyboard focus yet and
  // a focus-in event would then come later or not at all. One click can therefore call
  // `onFocus(true)` twice, here and in `focusInEvent`, and the receiver has to tolerate that.
  if (onFocus) onFocus(true);
  QLineEdit::mousePressEvent(event);
}

void AgentIslandAnswerField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  setFocusedAppearance(true);
  if (onFocus) onFocus(true);
}

// Runs for every loss of focus, including when the whole window is deactivated, so `onEndEditing`
// does not imply that an answer was submitted or cancelled.
void AgentIslandAnswerField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  setFocusedAppearance(false);
  if (onEndEditing) onEndEditing();
}

}  // namespace roridud
