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

// Equal base heights are not enough: a compact and a non-compact surface never match, so a change
// between them can still be animated.
bool sameOverlayBaseSize(Surface a, Surface b) {
  return AgentIslandGeometry::baseHeight(a) == AgentIslandGeometry::baseHeight(b) &&
         (a == Surface::compact) == (b == Surface::compact);
}

}  // namespace

void AgentIslandController::presentPromptReview(QWidget* root, Surface surface, QWidget* preferredResponder,
                                                bool animated) {
  // A rejected call leaves any overlay already shown untouched.
  if (invalidated_ || root == nullptr || !isReviewSurface(surface)) return;
  // Text focus held for the island itself is given back before the review takes the panel. When an
  // overlay is already up, the focus state is left alone.
  if (!promptOverlay_ && (previousFrontmostApplication_ || (panel_ && panel_->isActiveWindow()))) endTextFocus(true);
  if (promptOverlayContent_ && promptOverlayContent_ != root) {
    promptOverlayContent_->hide();
    // A set authority marks the old content as the handoff view that beginPromptReviewHandoff
    // created, so it is deleted here. A review root is only hidden, because the caller supplied
    // it. The authority must therefore be reset after this test, not before.
    if (promptHandoffAuthority_) promptOverlayContent_->deleteLater();
  }
  promptHandoffAuthority_.reset();
  setPromptOverlay(PromptOverlay{PromptOverlay::Kind::review, surface, {}}, root, preferredResponder);
  renderPromptOverlay(root, surface, animated);
  // Rendering may have ordered the panel out for want of a screen or a usable frame, so visibility
  // is checked again before the review is reported as visible.
  if (providers_.windowServerPresentationEnabled && panel_ && panel_->isVisible() && onPromptReviewVisible) {
    onPromptReviewVisible();
  }
}

// Keeps the same root and changes only the surface it is laid out for; ignored during a handoff.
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
  // The new view stays hidden until renderPromptOverlay installs it, so it does not appear in the
  // panel at the old size.
  view->hide();
  if (promptOverlayContent_) promptOverlayContent_->hide();
  setPromptOverlay(PromptOverlay{PromptOverlay::Kind::handoff, Surface::compact,
                                 [authority](const RuntimeOutput& output) { return authority.accepts(output); }},
                   view, nullptr);
  promptHandoffAuthority_ = authority;
  renderPromptOverlay(view, Surface::compact, animated);
}

void AgentIslandController::dismissPromptHandoffIfPending(const AgentIslandPromptHandoffAuthority& authority,
                                                          bool animated) {
  // The authority must match as well as the kind, so a late dismissal meant for an earlier handoff
  // cannot close a newer one.
  if (!promptOverlay_ || promptOverlay_->kind != PromptOverlay::Kind::handoff || promptHandoffAuthority_ != authority) {
    return;
  }
  dismissPromptReview(animated);
}

void AgentIslandController::dismissPromptReview(bool animated) {
  if (!promptOverlay_) return;
  clearPromptOverlay();
  endTextFocus(true);
  // The model kept changing under the overlay, so its presentation is built afresh. A hidden one
  // skips apply: it is stored, the wish to be visible is dropped and the panel is hidden.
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
  // An explicit view wins over the responder remembered when the review was presented.
  QWidget* responder = view != nullptr ? view : promptReviewResponder_.data();
  if (responder == nullptr) return false;
  // The lease comes before setFocus, since the panel cannot become active without it.
  beginTextFocus();
  responder->setFocus(Qt::OtherFocusReason);
  // hasFocus() is true only in the active window, and activation may arrive later, so being the
  // panel's chosen focus widget also counts. If neither holds, the lease is returned at once.
  const bool focused = responder->hasFocus() || panel_->focusWidget() == responder;
  if (!focused) endTextFocus(true);
  return focused;
}

// Brings the panel to the overlay's frame in one of three ways: appearing in place, jumping, or
// animating. Without a screen or a usable frame it gives back text focus, orders the panel out and
// forgets the display signature.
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
  if (auto* hosting = dynamic_cast<AgentIslandTopAttachmentInsetHosting*>(view)) {
    hosting->setTopAttachmentInset(currentTopAttachmentInset_);
  }
  const bool reduceMotion = accessibilityOptions().reduceMotion;
  const Surface previous = lastRenderedSurface_.value_or(surface);
  const bool appear = !lastRenderedSurface_ || (providers_.windowServerPresentationEnabled && !panel.isVisible());
  // Starts a new generation, so the finish handler of an earlier animation finds a mismatch and
  // does nothing.
  const std::uint64_t generation = beginFrameChange();
  if (appear) {
    panel.setGeometry(frame);
    installPromptOverlayView();
    const bool fade = animated && !reduceMotion;
    // Opacity is set before the panel is ordered front; otherwise a fading panel would flash at
    // full strength first.
    setPanelOpacity(panel, fade ? 0.0 : 1.0);
    orderFront();
    if (fade) fadePanel(panel, 1.0);
  } else if (sameOverlayBaseSize(previous, surface) || !animated || reduceMotion) {
    panel.setGeometry(frame);
    installPromptOverlayView();
    orderFront();
  } else {
    // Shrinking to compact swaps the content before the animation, as does a view that is not yet
    // visible. A review that grows with its root already showing keeps that root in place.
    if ((surface == Surface::compact && previous != Surface::compact) || !view->isVisible()) {
      installPromptOverlayView();
    }
    const double duration = AgentIslandGeometry::Transition::spatialDriverDuration(previous, surface);
    auto* animation = frameAnimation(panel, frame, duration);
    QPointer<QWidget> weakView(view);
    QObject::connect(animation, &QPropertyAnimation::finished, this, [this, generation, weakView] {
      post([generation, weakView](AgentIslandController& self) {
        // The view may be destroyed or replaced while the animation runs, hence the weak pointer
        // and the comparison with the current content. Only the latest frame change may clear the
        // duration override and fit the view to the panel's final size.
        if (!self.panel_ || !weakView || self.frameAnimationGeneration_ != generation ||
            self.promptOverlayContent_ != weakView) {
          return;
        }
        self.panel_->resizeDurationOverride.reset();
        if (!weakView->isVisible()) self.installPromptOverlayView();
        weakView->setGeometry(0, 0, self.panel_->width(), self.panel_->height());
      });
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }
  lastRenderedSurface_ = surface;
  updateTimers();
}

}  // namespace roridud
