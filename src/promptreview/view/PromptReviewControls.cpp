/*
 * Turns raw Qt events on the review's root, editor and destination pop-up into callbacks that
 * their owner installs. The root asks for a new layout whenever its size, top inset or children's
 * needs change. The pop-up runs its input inside the generation gate, so a choice is judged by the
 * presentation in which it began.
 */
#include "promptreview/view/PromptReviewControls.hpp"

#include <QEvent>
#include <QKeyEvent>

namespace roridud {

PromptReviewIslandRoot::PromptReviewIslandRoot(QWidget* parent) : AgentIslandShellView(parent) {
  lowerCornerRadius = 14;
  resize(380, 224);
  setAccessibleName(QStringLiteral("Roridud Agent Island, review prompt before sending"));
  setProperty("roridudAccessibleGroup", true);
}

void PromptReviewIslandRoot::setTopAttachmentInset(double inset) {
  topAttachmentInset_ = inset;
  // A new inset does not resize the widget, so no resize event would trigger this layout.
  if (layoutHandler) layoutHandler();
}

void PromptReviewIslandRoot::resizeEvent(QResizeEvent* event) {
  AgentIslandShellView::resizeEvent(event);
  if (layoutHandler) layoutHandler();
}

bool PromptReviewIslandRoot::event(QEvent* event) {
  // The base class goes first, so the handler's geometry is the last applied.
  const bool handled = AgentIslandShellView::event(event);
  if (event->type() == QEvent::LayoutRequest && layoutHandler) layoutHandler();
  return handled;
}

PromptReviewEditor::PromptReviewEditor(QWidget* parent) : QPlainTextEdit(parent) {}

void PromptReviewEditor::mousePressEvent(QMouseEvent* event) {
  if (onRequestFocus) onRequestFocus();
  QPlainTextEdit::mousePressEvent(event);
}

void PromptReviewEditor::keyPressEvent(QKeyEvent* event) {
  // Tests only the Control bit, so Control-Shift-Return also sends. The handler's result is
  // ignored and the key is consumed either way, so no line break is inserted.
  const bool sendKey = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                       (event->modifiers() & Qt::ControlModifier) != 0;
  if (sendKey && onSendKeyEquivalent) {
    onSendKeyEquivalent();
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

PromptReviewPopUpButton::PromptReviewPopUpButton(QWidget* parent) : QComboBox(parent) {
  QObject::connect(this, &QComboBox::activated, this, [this](int index) {
    // If the menu opened under 4 and 5 is bound when the choice arrives, 4 is still used and the
    // gate refuses it.
    const auto generation = menuOpen_ ? menuGeneration_ : actionGenerationGate->activeActionGeneration;
    menuOpen_ = false;
    actionGenerationGate->capture(generation, [&] {
      if (onChosen) onChosen(index);
    });
  });
}

void PromptReviewPopUpButton::showPopup() {
  // A press or key already has an active generation here; a direct call has none and falls back to
  // the bound one.
  menuGeneration_ = actionGenerationGate->activeActionGeneration ? actionGenerationGate->activeActionGeneration
                                                                 : actionGenerationGate->boundPresentationGeneration;
  menuOpen_ = true;
  QComboBox::showPopup();
}

void PromptReviewPopUpButton::mousePressEvent(QMouseEvent* event) {
  if (onRequestFocus) onRequestFocus();
  actionGenerationGate->capture(actionGenerationGate->boundPresentationGeneration,
                                [&] { QComboBox::mousePressEvent(event); });
}

void PromptReviewPopUpButton::keyPressEvent(QKeyEvent* event) {
  actionGenerationGate->capture(actionGenerationGate->boundPresentationGeneration,
                                [&] { QComboBox::keyPressEvent(event); });
}

void PromptReviewPopUpButton::wheelEvent(QWheelEvent* event) {
  actionGenerationGate->capture(actionGenerationGate->boundPresentationGeneration,
                                [&] { QComboBox::wheelEvent(event); });
}

}  // namespace roridud
