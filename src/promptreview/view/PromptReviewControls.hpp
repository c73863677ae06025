#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "island/view/AgentIslandPromptHandoffView.hpp"
#include "island/view/AgentIslandShellView.hpp"

namespace roridud {

// Which presentation a control belongs to, and which one the event now being handled began under. An action is
// accepted only while both are present and equal, so an event that began before a new presentation, after Send
// or after a dismissal is refused.
struct PromptReviewActionGenerationGate {
  std::optional<std::uint64_t> boundPresentationGeneration;
  std::optional<std::uint64_t> activeActionGeneration;

  [[nodiscard]] bool accepts() const {
    return boundPresentationGeneration && activeActionGeneration &&
           *boundPresentationGeneration == *activeActionGeneration;
  }
  // Runs `body` with the active generation set to `generation` when none is set yet, then restores it, so nested
  // events restore each other's values in order.
  template <class Body>
  void capture(std::optional<std::uint64_t> generation, Body&& body) {
    const auto remembered = activeActionGeneration;
    if (!activeActionGeneration) activeActionGeneration = generation;
    body();
    activeActionGeneration = remembered;
  }
};

// The review's root view inside the island panel.
class PromptReviewIslandRoot final : public AgentIslandShellView, public AgentIslandTopAttachmentInsetHosting {
 public:
  explicit PromptReviewIslandRoot(QWidget* parent = nullptr);

  [[nodiscard]] double topAttachmentInset() const override { return topAttachmentInset_; }
  void setTopAttachmentInset(double inset) override;

  std::function<void()> layoutHandler;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  double topAttachmentInset_ = 0;
};

// The editable prompt. A mouse press first asks the island for keyboard focus.
class PromptReviewEditor final : public QPlainTextEdit {
 public:
  explicit PromptReviewEditor(QWidget* parent = nullptr);
  std::function<void()> onRequestFocus;
  // Control-Return (the send key equivalent) from inside the editor.
  std::function<bool()> onSendKeyEquivalent;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// The destination pop-up. Its choice arrives after the menu closes, so the generation is captured when the menu
// opens (or around a key or wheel change) and held for the choice it delivers.
class PromptReviewPopUpButton final : public QComboBox {
 public:
  explicit PromptReviewPopUpButton(QWidget* parent = nullptr);
  std::shared_ptr<PromptReviewActionGenerationGate> actionGenerationGate =
      std::make_shared<PromptReviewActionGenerationGate>();
  std::function<void()> onRequestFocus;
  // Called with the active generation set as the event that chose `index` began.
  std::function<void(int index)> onChosen;

  void showPopup() override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  std::optional<std::uint64_t> menuGeneration_;
  bool menuOpen_ = false;
};

// A push button or checkbox whose clicks, key presses and click requests carry the generation they began under.
// Qt clicks on release: the generation captured at the press is the one the release is handled with.
template <class Base>
class PromptReviewGatedButton : public Base {
 public:
  using Base::Base;
  std::shared_ptr<PromptReviewActionGenerationGate> actionGenerationGate =
      std::make_shared<PromptReviewActionGenerationGate>();

  // A click request (the key equivalent, a QA driver).
  void performClick() {
    actionGenerationGate->capture(actionGenerationGate->boundPresentationGeneration, [this] { this->click(); });
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    pressGeneration_ = actionGenerationGate->boundPresentationGeneration;
    actionGenerationGate->capture(pressGeneration_, [&] { Base::mousePressEvent(event); });
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    actionGenerationGate->capture(pressGeneration_, [&] { Base::mouseReleaseEvent(event); });
    pressGeneration_.reset();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat() &&
        this->isEnabled()) {
      performClick();
      event->accept();
      return;
    }
    pressGeneration_ = actionGenerationGate->boundPresentationGeneration;
    actionGenerationGate->capture(pressGeneration_, [&] { Base::keyPressEvent(event); });
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    actionGenerationGate->capture(pressGeneration_, [&] { Base::keyReleaseEvent(event); });
  }

 private:
  std::optional<std::uint64_t> pressGeneration_;
};

using PromptReviewActionButton = PromptReviewGatedButton<QPushButton>;
using PromptReviewCheckBox = PromptReviewGatedButton<QCheckBox>;

}  // namespace roridud
