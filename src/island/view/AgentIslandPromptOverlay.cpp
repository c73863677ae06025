// The prompt review over the island and the handoff after Send: the island lends its panel to the review's root
// view, keeps its model running underneath with the presentation clock paused, and shows the model again once the
// runtime confirms what the prompt started.

#include <QEasingCurve>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

#include "island/view/AgentIslandController.hpp"
#include "island/view/AgentIslandPromptHandoffView.hpp"

namespace roridud {

namespace {

using Surface = AgentIslandGeometry::Surface;

bool isReviewSurface(Surface surface) { return surface == Surface::review || surface == Surface::reviewContext; }

bool sameOverlayBaseSize(Surface a, Surface b) {
  return AgentIslandGeometry::baseHeight(a) == AgentIslandGeometry::baseHeight(b) &&
         (a == Surface::compact) == (b == Surface::compact);
}

}  // namespace

void AgentIslandController::presentPromptReview(QWidget* root, Surface surface, QWidget* preferredResponder,
                                                bool animated) {
  if (invalidated_ || root == nullptr || !isReviewSurface(surface)) return;
  if (!promptOverlay_ && (previousFrontmostApplication_ || (panel_ && panel_->isActiveWindow()))) endTextFocus(true);
  if (!promptOverlayPauseStartedAt_) promptOverlayPauseStartedAt_ = providers_.now();
  if (promptOverlayContent_ && promptOverlayContent_ != root) {
    // A handoff view is the island's own; a review root belongs to the review.
    if (dynamic_cast<AgentIslandPromptHandoffView*>(promptOverlayContent_.data()) != nullptr) {
      promptOverlayContent_->deleteLater();
    }
    promptOverlayContent_->hide();
  }
  promptOverlay_ = PromptOverlay{PromptOverlay::Kind::review, surface, std::nullopt, {}};
  promptOverlayContent_ = root;
  promptReviewResponder_ = preferredResponder;
  wantsVisible_ = true;
  renderPromptOverlay(root, surface, animated);
  if (providers_.windowServerPresentationEnabled && panel_ && panel_->isVisible() && onPromptReviewVisible) {
    onPromptReviewVisible();
  }
}

void AgentIslandController::updatePromptReviewSurface(Surface surface, bool animated) {
  if (!promptOverlay_ || promptOverlay_->kind != PromptOverlay::Kind::review || !isReviewSurface(surface) ||
      !promptOverlayContent_) {
    return;
  }
  promptOverlay_->surface = surface;
  renderPromptOverlay(promptOverlayContent_, surface, animated);
}

void AgentIslandController::beginPromptReviewHandoff(const AgentIslandPromptHandoffAuthority& authority,
                                                     const std::string& destination, bool animated) {
  if (!promptOverlay_ || promptOverlay_->kind != PromptOverlay::Kind::review) return;
  endTextFocus(true);
  AgentIslandPanel& panel = ensurePanel();
  auto* view = new AgentIslandPromptHandoffView(panel.size(), currentTopAttachmentInset_,
                                                QString::fromStdString(destination), &panel);
  view->hide();
  if (promptOverlayContent_) promptOverlayContent_->hide();
  promptOverlay_ = PromptOverlay{PromptOverlay::Kind::handoff, Surface::compact, authority, destination};
  promptOverlayContent_ = view;
  promptReviewResponder_.clear();
  renderPromptOverlay(view, Surface::compact, animated);
}

void AgentIslandController::settlePromptHandoff(const RuntimeOutput& output, bool animated) {
  if (!promptOverlay_ || promptOverlay_->kind != PromptOverlay::Kind::handoff || !promptOverlay_->authority) return;
  if (!promptOverlay_->authority->accepts(output)) return;
  dismissPromptReview(animated);
}

void AgentIslandController::dismissPromptHandoffIfPending(const AgentIslandPromptHandoffAuthority& authority,
                                                          bool animated) {
  if (!promptOverlay_ || promptOverlay_->kind != PromptOverlay::Kind::handoff || promptOverlay_->authority != authority) {
    return;
  }
  dismissPromptReview(animated);
}

void AgentIslandController::endPromptOverlayPause() {
  if (!promptOverlayPauseStartedAt_) return;
  presentationClockOffset_ += std::max(0.0, providers_.now().secondsSince(*promptOverlayPauseStartedAt_));
  promptOverlayPauseStartedAt_.reset();
}

void AgentIslandController::dismissPromptReview(bool animated) {
  if (!promptOverlay_) return;
  promptOverlay_.reset();
  if (promptOverlayContent_) {
    promptOverlayContent_->hide();
    if (dynamic_cast<AgentIslandPromptHandoffView*>(promptOverlayContent_.data()) != nullptr) {
      promptOverlayContent_->deleteLater();
    }
  }
  promptOverlayContent_.clear();
  promptReviewResponder_.clear();
  endPromptOverlayPause();
  endTextFocus(true);
  const AgentIslandPresentation shown = model_.makePresentation();
  if (shown.state != AgentIslandStateKind::hidden) {
    apply(shown, animated);
    return;
  }
  presentation_ = shown;
  wantsVisible_ = false;
  hide(animated);
  updateTimers();
}

bool AgentIslandController::focusPromptReview(QWidget* view) {
  if (!promptOverlay_ || promptOverlay_->kind != PromptOverlay::Kind::review || !panel_ || !panel_->isVisible()) {
    return false;
  }
  QWidget* responder = view != nullptr ? view : promptReviewResponder_.data();
  if (responder == nullptr) return false;
  beginTextFocus();
  responder->setFocus(Qt::OtherFocusReason);
  const bool focused = responder->hasFocus() || panel_->focusWidget() == responder;
  if (!focused) endTextFocus(true);
  return focused;
}

void AgentIslandController::installPromptOverlayView(QWidget* view) {
  if (!panel_ || view == nullptr) return;
  isReplacingContent_ = true;
  if (view->parentWidget() != panel_) view->setParent(panel_);
  view->setGeometry(0, 0, panel_->width(), panel_->height());
  if (auto* hosting = dynamic_cast<AgentIslandTopAttachmentInsetHosting*>(view)) {
    hosting->setTopAttachmentInset(currentTopAttachmentInset_);
  }
  if (content_) {
    content_->hide();
    content_->deleteLater();
    content_.clear();
  }
  view->show();
  view->raise();
  isReplacingContent_ = false;
}

void AgentIslandController::renderPromptOverlay(QWidget* view, Surface surface, bool animated) {
  AgentIslandPanel& panel = ensurePanel();
  const auto screen = targetScreen();
  if (!screen) {
    currentTopAttachmentInset_ = 0;
    lastDisplaySignature_.reset();
    if (panel.allowsTextInput()) endTextFocus(true);
    orderOut();
    return;
  }
  const QRect frame = layoutFrame(surface, *screen);
  if (frame.isEmpty()) {
    if (panel.allowsTextInput()) endTextFocus(true);
    orderOut();
    lastDisplaySignature_.reset();
    return;
  }
  lastDisplaySignature_ = displaySignature(*screen);
  const bool reduceMotion = accessibilityOptions().reduceMotion;
  const Surface previous = lastRenderedSurface_.value_or(surface);
  const bool appear = !lastRenderedSurface_ || (providers_.windowServerPresentationEnabled && !panel.isVisible());
  const std::uint64_t generation = ++frameAnimationGeneration_;
  if (appear) {
    panel.resizeDurationOverride.reset();
    panel.setGeometry(frame);
    installPromptOverlayView(view);
    const bool fade = animated && !reduceMotion;
    panel.setWindowOpacity(fade ? 0.0 : 1.0);
    orderFront();
    if (fade) {
      auto* animation = new QPropertyAnimation(&panel, "windowOpacity", &panel);
      animation->setDuration(100);
      animation->setEndValue(1.0);
      animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
  } else if (sameOverlayBaseSize(previous, surface) || !animated || reduceMotion) {
    panel.resizeDurationOverride.reset();
    panel.setGeometry(frame);
    installPromptOverlayView(view);
    orderFront();
  } else {
    if ((surface == Surface::compact && previous != Surface::compact) || !view->isVisible()) {
      installPromptOverlayView(view);
    }
    const double duration = AgentIslandGeometry::Transition::spatialDriverDuration(previous, surface);
    panel.resizeDurationOverride = duration;
    auto* animation = new QPropertyAnimation(&panel, "geometry", &panel);
    animation->setDuration(int(std::lround(duration * 1000)));
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.32, 0), QPointF(0.2, 1), QPointF(1, 1));
    animation->setEasingCurve(curve);
    animation->setStartValue(panel.geometry());
    animation->setEndValue(frame);
    QPointer<QWidget> weakView(view);
    QObject::connect(animation, &QPropertyAnimation::finished, this, [this, generation, weakView] {
      post([generation, weakView](AgentIslandController& self) {
        if (!self.panel_ || !weakView || self.frameAnimationGeneration_ != generation ||
            self.promptOverlayContent_ != weakView) {
          return;
        }
        self.panel_->resizeDurationOverride.reset();
        if (!weakView->isVisible()) self.installPromptOverlayView(weakView);
        weakView->setGeometry(0, 0, self.panel_->width(), self.panel_->height());
      });
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }
  lastRenderedSurface_ = surface;
  updateTimers();
}

}  // namespace roridud
