/*
 * Keeps one floating panel in step with the run model. Runtime output, clock ticks and button
 * intents change the model, its new presentation goes to apply, and apply places the panel on the
 * target screen and has replaceContent build a fresh view. A prompt overlay can take the panel
 * over; meanwhile the model's clock stands still and new presentations are stored without being
 * drawn. Frame changes carry a generation number, so a late completion of an older one is dropped.
 * Keyboard focus is borrowed from another application and handed back through beginTextFocus and
 * endTextFocus, and invalidate ends all of it.
 */
#include "island/view/AgentIslandController.hpp"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTextLayout>
#include <QTextOption>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agents/model/ProviderTypedDisplayPolicy.hpp"
#include "island/view/AgentIslandPromptHandoffView.hpp"

namespace roridud {

namespace {

// The system clock can be stepped back while the island runs, which is why the pause arithmetic
// below clamps negative differences to zero.
Date wallClock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnixSeconds(std::chrono::duration<double>(since).count());
}

// Puts the screen's corner at the origin, so the geometry works without desktop offsets;
// layoutFrame adds the screen's own position back afterwards.
IslandRect localRect(const QRect& screen) { return IslandRect{0, 0, double(screen.width()), double(screen.height())}; }

// The schema counts as well as the target: the same target with a changed schema needs a new card,
// not just a new run count.
bool sameInteraction(const AgentIslandPresentation& a, const AgentIslandPresentation& b) {
  return a.interactionTarget == b.interactionTarget && a.interactionSchema == b.interactionSchema;
}

// Only the compact surface is narrower than the others.
bool sameBaseSize(AgentIslandGeometry::Surface a, AgentIslandGeometry::Surface b) {
  using S = AgentIslandGeometry::Surface;
  // Equal base heights are not enough, since a compact and a wider surface still differ in width;
  // both must be compact or both not. When this holds, apply jumps to the frame instead of
  // animating it.
  return AgentIslandGeometry::baseHeight(a) == AgentIslandGeometry::baseHeight(b) && (a == S::compact) == (b == S::compact);
}

}  // namespace

AgentIslandController::AgentIslandController(AgentIslandModel model)
    : AgentIslandController(std::move(model), Providers{}) {}

// Gives the hooks that are called unconditionally a default, so later code can call them without a
// test. The target screen, frontmost application and activator hooks may stay empty and are tested
// where they are used.
AgentIslandController::AgentIslandController(AgentIslandModel model, Providers providers)
    : model_(std::move(model)), providers_(std::move(providers)) {
  if (!providers_.now) providers_.now = wallClock;
  if (!providers_.topAttachmentInsetProvider) {
    // No Linux screen has a camera housing cut into its top edge.
    providers_.topAttachmentInsetProvider = [](const AgentIslandScreen&) { return 0.0; };
  }
  if (!providers_.compositorTopBleedProvider) providers_.compositorTopBleedProvider = defaultCompositorTopBleed;
  if (!providers_.accessibilityOptionsProvider) providers_.accessibilityOptionsProvider = [] { return AccessibilityOptions{}; };
  if (!providers_.focusOwnershipProvider) {
    providers_.focusOwnershipProvider = [](const QWidget& window) { return window.isActiveWindow(); };
  }
  observeDisplayChanges();
  // Filtering on the application lets the focus shortcut work whichever of its widgets receives
  // the key press.
  if (qApp != nullptr) qApp->installEventFilter(this);
}

// The panel is created without a parent, so nothing else deletes it. The timers are children of
// this object and go with it.
AgentIslandController::~AgentIslandController() {
  if (workTimer_ != nullptr) workTimer_->stop();
  if (dwellTimer_ != nullptr) dwellTimer_->stop();
  delete panel_.data();
}

// Two device pixels expressed in logical ones: scale 1 gives 2, scale 2 gives 1, and from scale 4
// upwards it stays at 0.5. A scale that is not finite or is at most 1 counts as 1.
double AgentIslandController::defaultCompositorTopBleed(const AgentIslandScreen& screen) {
  const double scale = screen.backingScaleFactor;
  if (!std::isfinite(scale) || scale <= 1) return 2;
  return 2 / std::min(scale, 4.0);
}

// Hidden has no surface, and callers take the empty result as nothing to place. Finished runs
// share the detail surface, so moving from detail to completed causes no resize.
std::optional<AgentIslandGeometry::Surface> AgentIslandController::surface(AgentIslandStateKind state) {
  using S = AgentIslandGeometry::Surface;
  switch (state) {
    case AgentIslandStateKind::hidden: return std::nullopt;
    case AgentIslandStateKind::confirming:
    case AgentIslandStateKind::working: return S::compact;
    case AgentIslandStateKind::overview: return S::overview;
    case AgentIslandStateKind::question: return S::question;
    case AgentIslandStateKind::approval: return S::approval;
    case AgentIslandStateKind::detail:
    case AgentIslandStateKind::completed:
    case AgentIslandStateKind::failed:
    case AgentIslandStateKind::cancelled: return S::detail;
  }
  return std::nullopt;
}

// Prepares the animation but does not start it, so the caller can connect to its end first. It
// begins at the panel's present geometry, so a resize that was cut short goes on from where it
// stopped. Call beginFrameChange before this, not after: it clears the duration override set here.
QPropertyAnimation* AgentIslandController::frameAnimation(AgentIslandPanel& panel, const QRect& frame,
                                                          double duration) {
  panel.resizeDurationOverride = duration;
  auto* animation = new QPropertyAnimation(&panel, "geometry", &panel);
  animation->setDuration(int(std::lround(duration * 1000)));
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.32, 0), QPointF(0.2, 1), QPointF(1, 1));
  animation->setEasingCurve(curve);
  animation->setStartValue(panel.geometry());
  animation->setEndValue(frame);
  runningFrameAnimation_ = animation;
  return animation;
}

// Every placement of the panel starts here. Work queued by an earlier placement compares its saved
// generation with the current one and gives up when they differ, so it cannot overwrite the newer
// frame.
std::uint64_t AgentIslandController::beginFrameChange() {
  // Stopping deletes it later, and a stopped animation reports no end.
  if (runningFrameAnimation_) runningFrameAnimation_->stop();
  runningFrameAnimation_ = nullptr;
  if (panel_) panel_->resizeDurationOverride.reset();
  return ++frameAnimationGeneration_;
}

// No start value is set, so the fade begins at the opacity the panel has now, even halfway through
// the fade it replaces. The animation is already running when it is returned and deletes itself
// when it stops, so callers only connect to it.
QPropertyAnimation* AgentIslandController::fadePanel(AgentIslandPanel& panel, double opacity) {
  if (runningFade_) runningFade_->stop();
  auto* animation = new QPropertyAnimation(&panel, "windowOpacity", &panel);
  animation->setDuration(100);
  animation->setEndValue(opacity);
  runningFade_ = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
  return animation;
}

// The running fade has to stop first, or its next step would overwrite the opacity set here.
void AgentIslandController::setPanelOpacity(AgentIslandPanel& panel, double opacity) {
  if (runningFade_) runningFade_->stop();
  runningFade_ = nullptr;
  panel.setWindowOpacity(opacity);
}

// Runs the task on a later turn of the event loop, outside the signal or event that asked for it.
// The task gets the controller as an argument and is skipped if the controller has gone by then.
void AgentIslandController::post(std::function<void(AgentIslandController&)> task) {
  QPointer<AgentIslandController> weak(this);
  QMetaObject::invokeMethod(
      this,
      [weak, task = std::move(task)] {
        if (weak) task(*weak);
      },
      Qt::QueuedConnection);
}

// --- Clock -----------------------------------------------------------------------------------------------------

Date AgentIslandController::presentationClock() const {
  // Real time minus all time spent paused, including a pause still running. With 5 seconds held
  // before, a pause begun at 100 and a real time of 112, held is 17 and the result is 95, the same
  // as when the pause began. Dwell times therefore do not run out behind an overlay.
  const Date now = providers_.now();
  double held = presentationClockOffset_;
  if (promptOverlayPauseStartedAt_) held += std::max(0.0, now.secondsSince(*promptOverlayPauseStartedAt_));
  return now.adding(-held);
}

void AgentIslandController::beginPromptOverlayClockPause() {
  // An overlay that replaces another keeps the first start time, so the time already paused is not
  // lost.
  if (!promptOverlayPauseStartedAt_) promptOverlayPauseStartedAt_ = providers_.now();
}

void AgentIslandController::endPromptOverlayClockPause() {
  if (!promptOverlayPauseStartedAt_) return;
  // Moves the finished pause into the lasting offset, so presentationClock continues from the
  // value it was held at instead of leaping forward.
  presentationClockOffset_ += std::max(0.0, providers_.now().secondsSince(*promptOverlayPauseStartedAt_));
  promptOverlayPauseStartedAt_.reset();
}

// --- Prompt overlay --------------------------------------------------------------------------------------------

void AgentIslandController::setPromptOverlay(PromptOverlay overlay, QWidget* content, QWidget* responder) {
  // Only records the overlay and holds the clock; the view reaches the panel when
  // relocateWithoutAnimation calls installPromptOverlayView. The timers are updated because an
  // overlay needs the dwell timer for display polling even when no run is visible.
  if (invalidated_) return;
  promptOverlay_ = std::move(overlay);
  promptOverlayContent_ = content;
  promptReviewResponder_ = responder;
  wantsVisible_ = true;
  beginPromptOverlayClockPause();
  updateTimers();
}

// The ownership test reads the overlay and the handoff authority, so it has to come before they
// are reset. The clock resumes last, and the caller is left to draw the presentation stored in the
// meantime.
void AgentIslandController::clearPromptOverlay() {
  // The handoff view is the island's own; a review's root stays with the review.
  if (promptOverlayContent_) {
    promptOverlayContent_->hide();
    if (promptHandoffAuthority_ && promptOverlay_ && promptOverlay_->kind == PromptOverlay::Kind::handoff) {
      promptOverlayContent_->deleteLater();
    }
  }
  promptHandoffAuthority_.reset();
  promptOverlay_.reset();
  promptOverlayContent_ = nullptr;
  promptReviewResponder_ = nullptr;
  endPromptOverlayClockPause();
}

void AgentIslandController::installPromptOverlayView() {
  QWidget* view = promptOverlayContent_;
  if (view == nullptr || !panel_) return;
  // While this is set, the content view's focus handler ignores a loss of focus, so hiding the old
  // view does not end the focus lease.
  isReplacingContent_ = true;
  if (view->parentWidget() != panel_) view->setParent(panel_);
  if (content_) {
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
  }
  view->setGeometry(0, 0, panel_->width(), panel_->height());
  // The frame was just laid out for a screen whose inset may differ from the one the view was made for (a
  // handoff moved from a scale-2 screen to a scale-1 one): the view lays its glyph and labels out below it.
  if (auto* hosting = dynamic_cast<AgentIslandTopAttachmentInsetHosting*>(view)) {
    hosting->setTopAttachmentInset(currentTopAttachmentInset_);
  }
  view->show();
  isReplacingContent_ = false;
  panel_->updateShape();
}

// --- Rendering -------------------------------------------------------------------------------------------------

AgentIslandConsumeResult AgentIslandController::consume(const RuntimeOutput& output, bool animated) {
  if (invalidated_) return AgentIslandConsumeResult::rejected;
  // The model takes the output even under an overlay, dated by the held clock, so it is up to date
  // when the overlay goes. Returning applied therefore means that the model changed, not that the
  // panel did.
  const auto result = model_.consume(output, presentationClock());
  if (result != AgentIslandConsumeResult::applied) return result;
  if (promptOverlay_) {
    // A review keeps the change for when it goes; a handoff ends on the output its authority accepts.
    if (promptOverlay_->kind == PromptOverlay::Kind::review) return result;
    if (!promptOverlay_->accepts || !promptOverlay_->accepts(output)) return result;
    clearPromptOverlay();
  }
  apply(model_.makePresentation(), animated);
  return AgentIslandConsumeResult::applied;
}

AgentIslandController::AccessibilityOptions AgentIslandController::accessibilityOptions() const {
  return providers_.accessibilityOptionsProvider();
}

// The provider decides alone when it is set. Otherwise the order is the primary screen, the screen
// the panel is on, the screen under the pointer, and the first in the list. The result is empty
// only when the provider says so or no screen is connected.
std::optional<AgentIslandScreen> AgentIslandController::targetScreen() const {
  if (providers_.targetScreenProvider) return providers_.targetScreenProvider();
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return std::nullopt;
  qsizetype index = screens.indexOf(QGuiApplication::primaryScreen());
  if (index < 0 && panel_ && panel_->screen() != nullptr) index = screens.indexOf(panel_->screen());
  if (index < 0) {
    const QPoint pointer = QCursor::pos();
    for (qsizetype i = 0; i < screens.size(); ++i) {
      if (screens[i]->geometry().contains(pointer)) {
        index = i;
        break;
      }
    }
  }
  if (index < 0 || index >= screens.size()) index = 0;
  const QScreen* screen = screens[index];
  const QString name = screen->name();
  return AgentIslandScreen{name.isEmpty() ? std::nullopt : std::optional(name.toStdString()), screen->geometry(),
                           screen->devicePixelRatio()};
}

// Collects what the placement depends on, so comparing two signatures tells whether the panel must
// move. The bleed is clamped just as in layoutFrame.
AgentIslandController::DisplaySignature AgentIslandController::displaySignature(const AgentIslandScreen& screen) const {
  return DisplaySignature{screen.name, screen.geometry, providers_.topAttachmentInsetProvider(screen),
                          std::max(0.0, providers_.compositorTopBleedProvider(screen)), screen.backingScaleFactor};
}

// Also stores the inset that the views read, so it must run before replaceContent or
// installPromptOverlayView. An empty rectangle means the surface cannot be placed on this screen.
QRect AgentIslandController::layoutFrame(AgentIslandGeometry::Surface surface, const AgentIslandScreen& screen) {
  const double inset = providers_.topAttachmentInsetProvider(screen);
  const double bleed = std::max(0.0, providers_.compositorTopBleedProvider(screen));
  currentTopAttachmentInset_ = inset + bleed;
  IslandRect frame = AgentIslandGeometry::frame(surface, localRect(screen.geometry), inset);
  // Written as a negated comparison so that a size that is not a number is refused along with zero
  // and negative ones.
  if (!(frame.width > 0) || !(frame.height > 0)) return {};
  frame.height += bleed;
  // The bleed reaches past the top edge, where the compositor clips it.
  const QRect& s = screen.geometry;
  // The geometry measures y upwards from the bottom of the screen, while Qt measures down from the
  // top. On a screen 1000 high at y 0, a frame at y 964 and 36 high grows to 38 with a bleed of 2,
  // so its top lands at 1000 - 1002 = -2.
  return QRect(s.x() + int(std::lround(frame.x)),
               s.y() + s.height() - int(std::lround(frame.y + frame.height)),
               int(std::lround(frame.width)), int(std::lround(frame.height)));
}

void AgentIslandController::orderFront() {
  // With presentation turned off, the panel still gets its geometry and content but stays hidden.
  // The visibility test in apply takes this setting into account, so such a panel is not treated
  // as newly shown every time.
  if (!providers_.windowServerPresentationEnabled) {
    panel_->hide();
    return;
  }
  panel_->show();
  panel_->raise();
}

void AgentIslandController::orderOut() {
  if (panel_) panel_->hide();
}

void AgentIslandController::apply(const AgentIslandPresentation& next, bool animated) {
  if (invalidated_) return;
  // The overlay owns the panel, so the presentation is only kept; placement, drafts and timers are
  // left alone until apply runs without an overlay.
  if (promptOverlay_) {
    presentation_ = next;
    return;
  }
  const AgentIslandPresentation previous = presentation_;
  presentation_ = next;
  wantsVisible_ = next.state != AgentIslandStateKind::hidden;
  if (next.state != AgentIslandStateKind::overview) overviewOffset_ = 0;

  // Drafts and disabled marks last only as long as their interaction is the one presented. Another
  // target drops the old entries, so text typed for one question cannot turn up in another.
  if (!next.interactionTarget) {
    answerDrafts_.clear();
    disabledInteractions_.clear();
  } else {
    std::erase_if(answerDrafts_, [&](const auto& entry) { return entry.first != *next.interactionTarget; });
    std::erase_if(disabledInteractions_, [&](const auto& entry) { return entry != *next.interactionTarget; });
  }

  // A question that is still on screen keeps its view, and with it the typed text, the cursor and
  // the focus. Only the run count is refreshed.
  if (previous.state == AgentIslandStateKind::question && next.state == AgentIslandStateKind::question &&
      sameInteraction(previous, next) && content_ && panel_ && panel_->isVisible()) {
    content_->updateVisibleRunCount(next.visibleRunCount);
    updateTimers();
    return;
  }

  if (next.state == AgentIslandStateKind::hidden) {
    hide(animated);
    updateTimers();
    return;
  }

  AgentIslandPanel& panel = ensurePanel();
  // Used when there is no screen or no usable frame. Forgetting the rendered surface makes the
  // next successful apply treat the panel as newly shown, and text focus is given back before the
  // panel goes.
  const auto placeNowhere = [&] {
    beginFrameChange();
    lastDisplaySignature_.reset();
    if (panel.allowsTextInput()) endTextFocus(true);
    orderOut();
    lastRenderedSurface_.reset();
    updateTimers();
  };
  const auto screen = targetScreen();
  if (!screen) {
    currentTopAttachmentInset_ = 0;
    placeNowhere();
    return;
  }
  const auto wanted = *surface(next.state);
  const QRect frame = layoutFrame(wanted, *screen);
  if (frame.isEmpty()) {
    placeNowhere();
    return;
  }
  lastDisplaySignature_ = displaySignature(*screen);
  const bool reduceMotion = accessibilityOptions().reduceMotion;
  const bool fade = animated && !reduceMotion;

  // First showing: there is no earlier frame to grow from, so the panel is placed at once and at
  // most its opacity is animated. The geometry is set before the content because replaceContent
  // sizes the view from the panel.
  if (!lastRenderedSurface_ || (providers_.windowServerPresentationEnabled && !panel.isVisible())) {
    beginFrameChange();
    panel.setGeometry(frame);
    replaceContent(next);
    // A fade-out still running from a hide would end this showing at nothing.
    setPanelOpacity(panel, fade ? 0.0 : 1.0);
    orderFront();
    if (fade) fadePanel(panel, 1.0);
  } else if (sameBaseSize(*lastRenderedSurface_, wanted) || !animated || reduceMotion) {
    beginFrameChange();
    panel.setGeometry(frame);
    replaceContent(next);
    orderFront();
  } else {
    // When shrinking to compact, the small content goes in first, so the large card is not
    // squeezed during the resize. When growing, the old content stays until the panel has reached
    // its size. Either way the content is built again at the end for the final size.
    if (wanted == AgentIslandGeometry::Surface::compact) replaceContent(next);
    const std::uint64_t generation = beginFrameChange();
    const double duration = AgentIslandGeometry::Transition::spatialDriverDuration(*lastRenderedSurface_, wanted);
    auto* animation = frameAnimation(panel, frame, duration);
    QObject::connect(animation, &QPropertyAnimation::finished, this, [this, generation, next] {
      post([generation, next](AgentIslandController& self) {
        // Any newer placement has raised the generation and looks after its own content. The
        // presentation is compared as well, because a newer one can be stored without a new
        // placement, for example under an overlay or for an unchanged question.
        if (self.frameAnimationGeneration_ != generation) return;
        if (self.panel_) self.panel_->resizeDurationOverride.reset();
        if (self.presentation_ == next) {
          self.replaceContent(next);
          self.updateTimers();
        }
      });
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }
  lastRenderedSurface_ = wanted;
  updateTimers();
}

void AgentIslandController::hide(bool animated) {
  // Focus goes back while the panel is still on screen. The surface is forgotten too, so a showing
  // that interrupts the fade below takes the first-showing path.
  endTextFocus(true);
  lastDisplaySignature_.reset();
  lastRenderedSurface_.reset();
  if (!panel_ || !panel_->isVisible()) return;
  const std::uint64_t generation = beginFrameChange();
  if (animated && !accessibilityOptions().reduceMotion) {
    auto* animation = fadePanel(*panel_, 0.0);
    QObject::connect(animation, &QPropertyAnimation::finished, this, [this, generation] {
      post([generation](AgentIslandController& self) {
        if (!self.panel_ || self.frameAnimationGeneration_ != generation) return;
        // The panel may have been wanted again between the end of the fade and this queued task,
        // so the state is checked once more before hiding it.
        if (self.promptOverlay_ || self.presentation_.state != AgentIslandStateKind::hidden) return;
        self.panel_->hide();
        self.setPanelOpacity(*self.panel_, 1.0);
      });
    });
  } else {
    panel_->hide();
    setPanelOpacity(*panel_, 1.0);
  }
}

// The panel is made on first need, and its small starting size is replaced by the first layout.
// Its callbacks hold the controller weakly and read declarePanelWindow when called, so that hook
// may be set after the panel exists.
AgentIslandPanel& AgentIslandController::ensurePanel() {
  if (panel_) return *panel_;
  panel_ = new AgentIslandPanel();
  panel_->resize(240, 36);
  QPointer<AgentIslandController> weak(this);
  panel_->beforeMap = [weak](std::uintptr_t window) {
    if (weak && weak->declarePanelWindow) weak->declarePanelWindow(window);
  };
  panel_->onCancelFocusLease = [weak] {
    if (weak) weak->endTextFocus(true);
  };
  return *panel_;
}

// A one-way end: the flag is set first, so entry points such as consume and apply return at once
// if the teardown reaches them. The panel is only hidden here and is deleted with the controller.
void AgentIslandController::invalidate() {
  invalidated_ = true;
  promptOverlay_.reset();
  promptOverlayContent_ = nullptr;
  promptReviewResponder_ = nullptr;
  lastRenderedSurface_.reset();
  promptOverlayPauseStartedAt_.reset();
  beginFrameChange();
  if (runningFade_) runningFade_->stop();
  endTextFocus(true);
  delete workTimer_;
  workTimer_ = nullptr;
  delete dwellTimer_;
  dwellTimer_ = nullptr;
  orderOut();
  for (const auto& connection : observers_) QObject::disconnect(connection);
  if (qApp != nullptr) qApp->removeEventFilter(this);
  observers_.clear();
  wantsVisible_ = false;
  lastDisplaySignature_.reset();
}

// --- Timers ----------------------------------------------------------------------------------------------------

void AgentIslandController::updateTimers() {
  // Brings both timers in line with the present state and changes nothing when they already match,
  // so it can be called after any change. The work timer exists only while a working glyph is
  // shown and motion is allowed; integer division makes its interval 16 milliseconds.
  const bool animate = content_ && !content_->workingGlyphViews().empty() && !accessibilityOptions().reduceMotion;
  if (animate) {
    if (workTimer_ == nullptr) {
      workTimer_ = new QTimer(this);
      workTimer_->setTimerType(Qt::PreciseTimer);
      workTimer_->setInterval(1000 / 60);
      QObject::connect(workTimer_, &QTimer::timeout, this, [this] { advanceWorkPhase(); });
      workTimer_->start();
    }
  } else {
    delete workTimer_;
    workTimer_ = nullptr;
    if (content_) {
      for (auto* glyph : content_->workingGlyphViews()) {
        // With reduced motion the glyphs stay on screen, so they are returned to their starting
        // phase rather than left frozen midway.
        glyph->phase = 0;
        glyph->update();
      }
    }
  }
  // The dwell timer also polls the display, so it must run under an overlay as well as while a run
  // is visible.
  if (presentation_.visibleRunCount < 1 && !promptOverlay_) {
    delete dwellTimer_;
    dwellTimer_ = nullptr;
  } else if (dwellTimer_ == nullptr) {
    dwellTimer_ = new QTimer(this);
    dwellTimer_->setInterval(250);
    QObject::connect(dwellTimer_, &QTimer::timeout, this, [this] { advanceDwellClock(); });
    dwellTimer_->start();
  }
}

void AgentIslandController::advanceWorkPhase() {
  // The phase stays in the range from 0 up to but not including 1: 14/15 plus 2/15 wraps to 1/15.
  // It is kept here and not in the view, so a rebuilt view picks up the same rhythm on the next
  // tick.
  workPhase_ = std::fmod(workPhase_ + 2.0 / 15.0, 1.0);
  if (!content_) return;
  for (auto* glyph : content_->workingGlyphViews()) {
    glyph->phase = workPhase_;
    glyph->update();
  }
}

void AgentIslandController::advanceDwellClock() {
  if (invalidated_) return;
  // Display polling comes before the overlay test because an overlay's panel must also follow its
  // screen.
  pollTargetDisplay();
  // The overlay holds the model's clock and keeps the panel.
  if (promptOverlay_) return;
  refreshInteractionActionability();
  // Comparing presentations before and after the tick avoids rebuilding the view four times a
  // second when no deadline has passed.
  const auto before = model_.makePresentation();
  model_.tick(presentationClock());
  const auto after = model_.makePresentation();
  if (before != after) apply(after, true);
}

// --- Display tracking ------------------------------------------------------------------------------------------

void AgentIslandController::observeDisplayChanges() {
  auto* application = qGuiApp;
  if (application == nullptr) return;
  // Relocation is queued, so it runs after Qt has finished delivering the signal. A screen added
  // later gets its own observers before that.
  const auto relocate = [this] {
    post([](AgentIslandController& self) { self.relocateWithoutAnimation(false); });
  };
  observers_.push_back(QObject::connect(application, &QGuiApplication::screenAdded, this, [this, relocate](QScreen* added) {
    observeScreen(added);
    relocate();
  }));
  observers_.push_back(QObject::connect(application, &QGuiApplication::screenRemoved, this, relocate));
  observers_.push_back(QObject::connect(application, &QGuiApplication::primaryScreenChanged, this, relocate));
  // The window manager's grant of a focus request: from now on ownership is what the provider says.
  observers_.push_back(
      QObject::connect(application, &QGuiApplication::focusWindowChanged, this, [this] { (void)holdsFocus(); }));
  for (QScreen* screen : QGuiApplication::screens()) observeScreen(screen);
}

void AgentIslandController::observeScreen(QScreen* screen) {
  if (invalidated_) return;
  const auto relocate = [this] {
    post([](AgentIslandController& self) { self.relocateWithoutAnimation(false); });
  };
  observers_.push_back(QObject::connect(screen, &QScreen::geometryChanged, this, relocate));
  observers_.push_back(QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, relocate));
}

void AgentIslandController::activeSpaceDidChange() {
  if (!invalidated_) relocateWithoutAnimation(false);
}

void AgentIslandController::activeApplicationDidChange() {
  if (invalidated_) return;
  revokeFocusLeaseIfLost();
  relocateWithoutAnimation(false);
}

void AgentIslandController::accessibilityDisplayOptionsDidChange() {
  if (invalidated_) return;
  // The contrast setting is read only when a view is built, so the content is rebuilt even at the
  // same size. The timers follow because reduced motion may have changed.
  if (wantsVisible_) relocateWithoutAnimation(true);
  updateTimers();
}

// Focus has moved elsewhere by itself, so the lease is dropped without activating the earlier
// application; endTextFocus(true) is for the case where the island gives focus back.
void AgentIslandController::revokeFocusLeaseIfLost() {
  if (!panel_ || !previousFrontmostApplication_ || holdsFocus()) return;
  previousFrontmostApplication_.reset();
  panel_->setAllowsTextInput(false);
}

void AgentIslandController::pollTargetDisplay() {
  if (invalidated_ || !wantsVisible_ || !panel_) return;
  revokeFocusLeaseIfLost();
  const auto screen = targetScreen();
  if (!screen) {
    if (panel_->allowsTextInput()) endTextFocus(true);
    if (panel_->isVisible()) {
      orderOut();
      lastDisplaySignature_.reset();
    }
    return;
  }
  // A cleared signature equals no screen's signature, so a panel hidden for want of a screen is
  // placed again once one returns.
  if (lastDisplaySignature_ == displaySignature(*screen)) return;
  relocateWithoutAnimation(false);
}

// An overlay outranks the presentation: a review brings its own surface, and a handoff is shown
// compact. The result is empty when hidden, which stops a relocation.
std::optional<AgentIslandGeometry::Surface> AgentIslandController::requestedSurface() const {
  if (promptOverlay_) {
    return promptOverlay_->kind == PromptOverlay::Kind::review ? promptOverlay_->surface
                                                               : AgentIslandGeometry::Surface::compact;
  }
  return surface(presentation_.state);
}

// Cancels a resize in progress along with its queued completion. The content that completion would
// have installed is not lost: the present view still has the old size, so the size test below
// rebuilds it.
void AgentIslandController::relocateWithoutAnimation(bool forceContentRebuild) {
  const auto wanted = requestedSurface();
  if (!panel_ || !wantsVisible_ || !wanted) return;
  beginFrameChange();
  const auto screen = targetScreen();
  const QRect frame = screen ? layoutFrame(*wanted, *screen) : QRect();
  if (frame.isEmpty()) {
    if (panel_->allowsTextInput()) endTextFocus(true);
    orderOut();
    lastDisplaySignature_.reset();
    return;
  }
  panel_->setGeometry(frame);
  lastDisplaySignature_ = displaySignature(*screen);
  if (promptOverlayContent_) {
    installPromptOverlayView();
  } else if (forceContentRebuild || !content_ || content_->size() != frame.size()) {
    replaceContent(presentation_);
  }
  lastRenderedSurface_ = wanted;
  orderFront();
}

// --- Content ---------------------------------------------------------------------------------------------------

bool AgentIslandController::actionability(const AgentIslandPresentation& shown) const {
  // The cheap tests come first and the outside hook is asked last; without a hook, an interaction
  // that fits can be acted on.
  if (!shown.interactionTarget) return false;
  if (disabledInteractions_.contains(*shown.interactionTarget)) return false;
  // Laying the texts out is most of what the dwell poll costs; a schema always fits or never does.
  if (!inlineFit_ || inlineFit_->first != shown.interactionSchema) {
    inlineFit_.emplace(shown.interactionSchema, canRenderInlineInteraction(shown.interactionSchema));
  }
  if (!inlineFit_->second) return false;
  return interactionActionability ? interactionActionability(*shown.interactionTarget) : true;
}

bool AgentIslandController::panelOwnsFocus() const {
  return panel_ && providers_.focusOwnershipProvider(*panel_);
}

// Asking can change the state: it settles or expires a pending focus request. Without a pending
// request, the provider's answer stands as it is.
bool AgentIslandController::holdsFocus() {
  const bool owns = panelOwnsFocus();
  if (!focusGrant_) return owns;
  if (!owns) {
    // Ownership reported when focus was requested may be left over from before. Once the provider
    // has said no, the next yes can only be the new grant, and it ends the wait.
    focusGrant_->staleOwnership = false;
  } else if (!focusGrant_->staleOwnership) {
    focusGrant_.reset();
    return true;
  }
  // Until the deadline a request counts as held, so a rebuild or poll does not drop focus while
  // the window manager is still deciding. After it, only the provider's answer counts.
  if (panel_ && panel_->allowsTextInput() && providers_.now() < focusGrant_->deadline) return true;
  focusGrant_.reset();
  return owns;
}

void AgentIslandController::replaceContent(const AgentIslandPresentation& shown) {
  if (!panel_) return;
  const bool ownsFocus = panel_->allowsTextInput() && holdsFocus();
  // Copied now because the focus calls further down can change the stored lease.
  const auto lease = previousFrontmostApplication_;
  bool carryFocus = false;
  if (ownsFocus) {
    // Focus moves to the new view only when target, schema and response mode are all unchanged;
    // otherwise a key meant for the old card could act on a different one.
    carryFocus = content_ && content_->presentation().interactionTarget &&
                 content_->presentation().interactionTarget == shown.interactionTarget &&
                 content_->presentation().interactionSchema == shown.interactionSchema &&
                 content_->presentation().interactionResponseMode == shown.interactionResponseMode;
  } else if (panel_->allowsTextInput()) {
    if (QWidget* focused = panel_->focusWidget()) focused->clearFocus();
    previousFrontmostApplication_.reset();
    panel_->setAllowsTextInput(false);
  }
  const bool actionable = actionability(shown);
  if (shown.interactionTarget) {
    // Remembered so that refreshInteractionActionability can tell whether the card on screen still
    // matches.
    renderedInteractionActionability_ = actionable;
  } else {
    renderedInteractionActionability_.reset();
  }

  QPointer<AgentIslandController> weak(this);
  AgentIslandContentView::Options options;
  options.presentation = shown;
  options.intent = [weak](const AgentIslandIntent& intent) {
    if (weak) weak->handle(intent);
  };
  options.focus = [weak](bool focused) {
    if (!weak) return;
    if (focused) {
      weak->beginTextFocus();
    } else if (!weak->isReplacingContent_) {
      weak->endTextFocus(true);
    }
  };
  options.restoreFocus = [weak] {
    if (weak) weak->endTextFocus(true);
  };
  if (shown.interactionTarget) {
    const auto draft = answerDrafts_.find(*shown.interactionTarget);
    if (draft != answerDrafts_.end()) options.initialAnswerDraft = draft->second;
  }
  options.answerChanged = [weak](const PendingInteractionAuthority& authority, const std::string& text) {
    if (weak) weak->answerDrafts_[authority] = text;
  };
  options.interactionActionable = actionable;
  options.topAttachmentInset = std::max(0.0, currentTopAttachmentInset_);
  options.overviewOffset = std::max(0, overviewOffset_);
  options.increaseContrast = accessibilityOptions().increaseContrast;

  auto* view = new AgentIslandContentView(panel_->size(), std::move(options), panel_);
  isReplacingContent_ = true;
  if (content_) {
    content_->hide();
    // Deletion is deferred because this often runs inside a click handler of the old view, by way
    // of handle and apply.
    content_->deleteLater();
  }
  view->setGeometry(0, 0, panel_->width(), panel_->height());
  // The frame was just laid out for a screen whose inset may differ from the one the view was made for (a
  // handoff moved from a scale-2 screen to a scale-1 one): the view lays its glyph and labels out below it.
  if (auto* hosting = dynamic_cast<AgentIslandTopAttachmentInsetHosting*>(view)) {
    hosting->setTopAttachmentInset(currentTopAttachmentInset_);
  }
  view->show();
  isReplacingContent_ = false;
  content_ = view;
  panel_->updateShape();

  QWidget* responder = view->preferredKeyboardResponder();
  if (carryFocus && actionable && responder != nullptr) {
    beginTextFocus();
    // Restores the lease held before the rebuild over anything beginTextFocus recorded, so focus
    // still returns to the application it was first taken from.
    previousFrontmostApplication_ = lease;
    responder->setFocus(Qt::OtherFocusReason);
  } else if (ownsFocus) {
    endTextFocus(true);
  }
}

void AgentIslandController::refreshInteractionActionability() {
  if (!presentation_.interactionTarget) return;
  if (presentation_.state != AgentIslandStateKind::question && presentation_.state != AgentIslandStateKind::approval) {
    return;
  }
  // Rebuilds only when the answer has changed; doing it on every poll would keep replacing the
  // field the user is typing in.
  if (renderedInteractionActionability_ == actionability(presentation_)) return;
  replaceContent(presentation_);
}

void AgentIslandController::releaseFocusIfHeld() {
  if (previousFrontmostApplication_ || (panel_ && panel_->isActiveWindow())) endTextFocus(true);
}

void AgentIslandController::handle(const AgentIslandIntent& intent) {
  using K = AgentIslandIntent::Kind;
  const int count = static_cast<int>(presentation_.runs.size());
  // Up to three runs move by three and longer lists by two. With five runs the offsets go 0, 2, 4
  // and then stay at 4, because the next page is limited to the last run's index.
  const int step = count <= 3 ? 3 : 2;
  switch (intent.kind) {
    case K::detail:
      releaseFocusIfHeld();
      if (intent.runID && model_.showDetail(*intent.runID)) apply(model_.makePresentation(), true);
      return;
    case K::answer:
      endTextFocus(true);
      if (!intent.authority) return;
      // The draft goes as soon as the answer is sent, so a rebuild of the same card does not fill
      // it in again.
      answerDrafts_.erase(*intent.authority);
      if (onAction) onAction(AgentIslandAction::answer(*intent.authority, intent.answer));
      return;
    case K::approve:
      releaseFocusIfHeld();
      if (intent.authority && onAction) onAction(AgentIslandAction::approve(*intent.authority));
      return;
    case K::cancel:
      releaseFocusIfHeld();
      if (!intent.runID) return;
      // The model records the request first, so the island shows it before the action runs. The
      // action is sent even when the model reports no change.
      if (model_.noteStopAsked(*intent.runID, presentationClock())) apply(model_.makePresentation(), true);
      if (onAction) onAction(AgentIslandAction::cancel(*intent.runID));
      return;
    case K::dismiss:
      releaseFocusIfHeld();
      if (intent.runID && model_.dismiss(*intent.runID)) apply(model_.makePresentation(), true);
      return;
    case K::overview:
      releaseFocusIfHeld();
      overviewOffset_ = 0;
      if (model_.showOverview()) apply(model_.makePresentation(), true);
      return;
    case K::nextOverviewPage:
      overviewOffset_ = std::min(overviewOffset_ + step, std::max(count - 1, 0));
      apply(model_.makePresentation(), true);
      return;
    case K::previousOverviewPage:
      overviewOffset_ = std::max(overviewOffset_ - step, 0);
      apply(model_.makePresentation(), true);
      return;
    case K::collapse:
      releaseFocusIfHeld();
      model_.collapse();
      apply(model_.makePresentation(), true);
      return;
  }
}

// --- Focus lease -----------------------------------------------------------------------------------------------

void AgentIslandController::beginTextFocus() {
  if (!panel_) return;
  // Another application active on the desktop means the panel does not hold focus, whatever Qt still says.
  bool anotherApplicationActive = false;
  // The application is recorded only when no lease exists, so repeated calls keep the one focus
  // was first taken from. This process is left out, because there would be no other application to
  // return to.
  if (!previousFrontmostApplication_ && providers_.frontmostApplicationProvider) {
    const auto frontmost = providers_.frontmostApplicationProvider();
    if (frontmost && frontmost->processID != QCoreApplication::applicationPid()) {
      previousFrontmostApplication_ = frontmost;
      anotherApplicationActive = true;
    }
  }
  const bool owns = panelOwnsFocus();
  // A request already waiting keeps its deadline, so repeated calls cannot extend it. If Qt still
  // reports ownership while another application is in front, that report is marked stale for
  // holdsFocus.
  if (!focusGrant_ && (!owns || anotherApplicationActive)) {
    focusGrant_ = FocusGrantWait{.deadline = providers_.now().adding(focusGrantBound), .staleOwnership = owns};
  }
  panel_->setAllowsTextInput(true);
  panel_->activateWindow();
}

void AgentIslandController::endTextFocus(bool restore) {
  if (!panel_) return;
  // Has to be read before the next lines, because holdsFocus depends on both the pending grant and
  // the text input setting.
  const bool owned = holdsFocus();
  focusGrant_.reset();
  if (QWidget* focused = panel_->focusWidget()) focused->clearFocus();
  panel_->setAllowsTextInput(false);
  // The lease is emptied before the activator runs, so a nested call finds nothing to hand back.
  // The application is activated only if the island still held focus; a user who has already
  // switched away is not pulled back.
  const auto lease = std::exchange(previousFrontmostApplication_, std::nullopt);
  if (restore && owned && lease && providers_.applicationActivator) providers_.applicationActivator(*lease);
}

bool AgentIslandController::isFocusShortcut(int key, Qt::KeyboardModifiers modifiers) {
  // Other flags, such as the keypad one, are masked out, while an extra Control or Alt makes the
  // match fail.
  const auto held = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  return key == Qt::Key_I && held == (Qt::ShiftModifier | Qt::MetaModifier);
}

bool AgentIslandController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || invalidated_) return QObject::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!isFocusShortcut(key->key(), key->modifiers())) return QObject::eventFilter(watched, event);
  // Moving focus is queued so that it happens outside key delivery. The key is consumed whether or
  // not a control can take the focus.
  post([](AgentIslandController& self) { self.focusInteractionControls(); });
  return true;
}

bool AgentIslandController::focusInteractionControls() {
  QWidget* responder = nullptr;
  if (promptOverlay_ && promptOverlay_->kind == PromptOverlay::Kind::review) {
    if (!panel_ || !panel_->isVisible() || !promptReviewResponder_) return false;
    responder = promptReviewResponder_;
  } else {
    if (invalidated_) return false;
    if (presentation_.state != AgentIslandStateKind::question &&
        presentation_.state != AgentIslandStateKind::approval) {
      return false;
    }
    if (!panel_ || !panel_->isVisible() || !content_) return false;
    responder = content_->preferredKeyboardResponder();
    if (responder == nullptr) return false;
  }
  beginTextFocus();
  responder->setFocus(Qt::ShortcutFocusReason);
  // Setting focus can fail, for example on a disabled control. The lease is then given back, so
  // the panel does not hold the keyboard with nothing to type into.
  if (panel_->focusWidget() != responder) {
    endTextFocus(true);
    return false;
  }
  return true;
}

// --- Inline interactions ---------------------------------------------------------------------------------------

bool AgentIslandController::textFits(const std::string& text, double width, double height, int lines,
                                     double pointSize, QFont::Weight weight) {
  QTextLayout layout(QString::fromStdString(text), agentIslandFont(pointSize, weight));
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  double usedWidth = 0;
  double usedHeight = 0;
  int count = 0;
  int laidOut = 0;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // Stops at the first line too many, which also bounds the work for a very long text.
    if (++count > lines) return false;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, usedHeight));
    usedHeight += line.height() + QFontMetricsF(layout.font()).leading();
    usedWidth = std::max(usedWidth, line.naturalTextWidth());
    laidOut = line.textStart() + line.textLength();
  }
  layout.endLayout();
  return laidOut >= layout.text().size() && usedWidth <= width + 0.5 && usedHeight <= height + 0.5;
}

bool AgentIslandController::canRenderInlineInteraction(const std::optional<ProviderInteractionSchema>& schema) {
  return canRenderInlineInteraction(schema, textFits);
}

// Decides whether a card can show the whole interaction without cutting anything off, so the user
// does not answer a text seen only in part. The measuring function is passed in; the overload
// above supplies the real one.
bool AgentIslandController::canRenderInlineInteraction(const std::optional<ProviderInteractionSchema>& schema,
                                                       const TextFit& fits) {
  if (!schema) return false;
  if (const auto* approval = schema->approval()) {
    return approval->oneShotDecision == ProviderApprovalOneShotDecision::accept &&
           ProviderTypedDisplayPolicy::permits(approval->prompt, 240, false) && !approval->prompt.empty() &&
           fits(approval->prompt, 338, 40, 4, 10, QFont::Normal);
  }
  const auto* question = schema->question();
  if (question == nullptr || !question->permitsInlineAnswer()) return false;
  // An empty header is allowed and takes no room, whereas an empty prompt is refused on the next
  // line.
  if (!question->header.empty() && !fits(question->header, 112, 15, 1, 8.5, QFont::DemiBold)) return false;
  if (question->prompt.empty() || !fits(question->prompt, 352, 45, 3, 10, QFont::Normal)) return false;
  const auto n = static_cast<double>(question->options.size());
  // No options means a free-text answer, so there are no buttons to measure. Returning here also
  // keeps the division by n below away from zero.
  if (question->options.empty()) return true;
  if (question->options.size() > 2 || question->allowsOther) return false;
  // Options share one row, with 6 between neighbours and 16 taken off each for its sides. One
  // option leaves 352 - 16 = 336 for its label, and two leave 346 / 2 - 16 = 157 each.
  const double width = ((352 - 6 * (n - 1)) / n) - 16;
  if (!(width > 0)) return false;
  // One option that has a description, no label or a label too long for its share rules out the
  // whole card, so no choice is shown incomplete.
  return std::ranges::all_of(question->options, [&](const auto& option) {
    return option.description.empty() && !option.label.empty() && fits(option.label, width, 18, 1, 9, QFont::Medium);
  });
}

}  // namespace roridud
