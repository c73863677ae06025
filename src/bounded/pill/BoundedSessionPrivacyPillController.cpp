/*
 * Keeps a small always-on-top window on screen that tells the user which session is running and
 * lets them stop it. Each projection given to apply becomes the active presentation; from it the
 * window's content is rebuilt from scratch, then placed, then shown, in that order, because
 * placing uses the layout that rebuilding stores and showing needs the panel that rebuilding
 * creates. Clicks on the button and the keyboard chord meet in one stop routine, which reports a
 * presentation's stop through onStop at most once. A presentation that carries a stop reason has
 * no button and stays up until it is replaced or dismissed.
 */
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"

#include <algorithm>
#include <limits>

#include <QAccessible>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include "bounded/pill/BoundedSessionPrivacyPillLayout.hpp"
#include "bounded/pill/PrivacyPillX11.hpp"

namespace roridud {

using BoundedSessionArbiter::PrivacyPillProjection;
using BoundedSessionArbiter::PrivacyPillStatus;
using privacy_pill::Color;

namespace {

// The channels are fractions from 0 to 1, alpha included, as fromRgbF expects.
QColor qColor(const Color& color) { return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha); }

// The pill's body, status dot, titles and fact chips, drawn in one pass where the layout put them; the stop button
// is a child of its own.
class PillContent final : public QWidget {
 public:
  // Takes its data by value and has no way to change it later: new state means a new PillContent.
  // The facts must be in the same order as the layout's chips, and at least as many, because
  // painting pairs them by index.
  PillContent(privacy_pill::RenderSnapshot snapshot, std::vector<privacy_pill::FactDescriptor> facts,
              privacy_pill::PillLayout layout, Color dot)
      : snapshot_(std::move(snapshot)), facts_(std::move(facts)), layout_(std::move(layout)), dot_(dot) {
    setObjectName("roridud.bounded-session-privacy-pill.content");
    setAttribute(Qt::WA_TranslucentBackground);
    // Rounds the size the same way as the panel's resize in rebuildContent, so the content covers
    // the panel exactly.
    setFixedSize(layout_.size.toSize());
    setAccessibleName(QString::fromStdString(snapshot_.accessibilityName));
    setAccessibleDescription(QString::fromStdString(snapshot_.accessibilityValue));
    setToolTip("Persistent session status. Stop with the button or Alt+Super+period.");
  }

 protected:
  // Paints back to front: shell, status dot, titles, divider, then chips. Pen, brush and font
  // carry over from one step to the next, so each step sets the ones it relies on before drawing.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border pen is 1 wide and centred on the path. With the path half a pixel inside, a
    // widget 60 high has its top edge at 0.5 and the stroke covers 0 to 1; on the bare rectangle,
    // half the stroke would be clipped.
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shell;
    shell.addRoundedRect(body, 16, 16);
    QLinearGradient gradient(body.topLeft(), body.topRight());
    gradient.setColorAt(0, QColor::fromRgbF(0.020, 0.027, 0.047, 0.985));
    gradient.setColorAt(1, QColor::fromRgbF(0.047, 0.063, 0.094, 0.985));
    painter.fillPath(shell, gradient);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.13), 1));
    painter.drawPath(shell);

    // One layout rectangle gives two discs: a faint halo inset by 0.5 and a solid core inset by 3.
    // A rectangle 14 wide yields a halo of 13 and a core of 8.
    const QRectF& dot = layout_.dot;
    Color halo = dot_;
    halo.alpha = 0.24;
    painter.setPen(Qt::NoPen);
    painter.setBrush(qColor(halo));
    painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setBrush(qColor(dot_));
    painter.drawEllipse(dot.adjusted(3, 3, -3, -3));

    painter.setFont(privacy_pill::statusFont());
    painter.setPen(QColor::fromRgbF(0.949, 0.957, 0.973, 1));
    painter.drawText(layout_.statusRect, Qt::AlignLeft | Qt::AlignBottom, QString::fromStdString(snapshot_.statusTitle));
    painter.setFont(privacy_pill::kindFont());
    painter.setPen(QColor::fromRgbF(0.631, 0.659, 0.710, 1));
    painter.drawText(layout_.kindRect, Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(snapshot_.kindTitle));
    painter.fillRect(layout_.divider, QColor::fromRgbF(1, 1, 1, 0.09));

    painter.setFont(privacy_pill::chipFont());
    for (std::size_t i = 0; i < layout_.chips.size(); ++i) {
      const auto& chip = layout_.chips[i];
      const auto& fact = facts_[i];
      QPainterPath path;
      path.addRoundedRect(chip.rect, 9, 9);
      painter.fillPath(path, qColor(fact.background));
      // The previous chip left its text pen set, which would outline this chip's dot.
      painter.setPen(Qt::NoPen);
      painter.setBrush(qColor(fact.foreground));
      painter.drawEllipse(chip.dot);
      painter.setPen(qColor(fact.foreground));
      painter.drawText(chip.textRect, Qt::AlignLeft | Qt::AlignVCenter, chip.text);
    }
  }

 private:
  privacy_pill::RenderSnapshot snapshot_;
  std::vector<privacy_pill::FactDescriptor> facts_;
  privacy_pill::PillLayout layout_;
  Color dot_;
};

}  // namespace

// Holds the state behind the controller. It must be owned by a shared_ptr, because the button and
// chord callbacks take weak pointers from weak_from_this and do nothing once the controller has
// released it.
struct BoundedSessionPrivacyPillController::Impl : std::enable_shared_from_this<Impl> {
  // One session's stay on the pill. The identifier survives updates to the same session and
  // changes when another session, or a stopped notice, takes over.
  struct ActivePresentation {
    Uuid presentationID;
    PrivacyPillProjection projection;
    ResponseMode responseMode = ResponseMode::automatic;
    // Set by an accepted stop request or by a projection whose status is ending; apply never
    // clears it within a presentation.
    bool stopIssued = false;
    // A value marks the presentation as over: the button is left out, the dot takes the stopped
    // colour, and the next apply starts a new presentation.
    std::optional<std::string> stoppedBecause;
  };

  BoundedSessionPrivacyPillController* owner = nullptr;
  ScreenProvider targetScreenProvider;
  // When false, content is still built and placed, but the panel is not shown.
  bool ordersFront = true;
  bool installsKeyboardMonitors = true;
  std::unique_ptr<QWidget> panel;
  std::optional<ActivePresentation> active;
  QPointer<QPushButton> stopButton;
  // Lives as long as the chord should be grabbed; resetting it drops the grab object. An empty
  // lease lets the next apply try to grab again.
  std::unique_ptr<privacy_pill::StopChordGrab> keyboardMonitorLease;
  // The layout the panel now shows.
  privacy_pill::PillLayout layout;

  // The flags and attributes together keep the pill from taking keyboard focus or activation from
  // the window the user is working in. The panel has no parent, so the unique_ptr is its owner.
  void createPanel() {
    panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                   Qt::WindowDoesNotAcceptFocus);
    panel->setObjectName("roridud.bounded-session-privacy-pill");
    panel->setWindowTitle("Roridud privacy session");
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setFocusPolicy(Qt::NoFocus);
    panel->resize(static_cast<int>(privacy_pill::pillWidth), static_cast<int>(privacy_pill::pillHeight));
    // winId() forces the native window into existence here, so there is something to set the
    // properties on before the panel is first shown.
    if (QGuiApplication::platformName() == "xcb") {
      // Properties set before the first map: the window manager reads them as it manages the window.
      privacy_pill::declareOnEveryWorkspace(static_cast<std::uint32_t>(panel->winId()));
    }
  }

  // Replaces the panel's whole content from the active presentation and stores the new layout for
  // placePanel. Creates the panel on first use; without an active presentation it changes nothing.
  void rebuildContent() {
    if (!active) return;
    const auto snapshot = privacy_pill::renderSnapshot(active->projection, active->responseMode, active->stopIssued,
                                                       active->stoppedBecause);
    if (!panel) createPanel();
    for (QObject* child : panel->children()) delete child;
    const auto facts = privacy_pill::factDescriptors(active->projection, active->responseMode);
    const std::optional<privacy_pill::Rect> visible = visibleArea();
    // Measured on the panel, whose screen gives the fonts their resolution; never wider than the screen allows.
    layout = privacy_pill::layOut(snapshot, facts, *panel,
                                  visible ? privacy_pill::frameIn(*visible, std::numeric_limits<double>::infinity(),
                                                                  privacy_pill::pillHeight)
                                                .width
                                          : std::numeric_limits<double>::infinity());
    panel->resize(layout.size.toSize());
    auto* content = new PillContent(snapshot, facts, layout,
                                    active->stoppedBecause ? privacy_pill::stoppedColor
                                                           : privacy_pill::statusColor(active->projection.status));
    // setParent leaves a widget hidden even under a visible panel, so both ways out of this method
    // call show() on the content. The button, made before that call, appears along with it.
    content->setParent(panel.get());
    content->move(0, 0);
    // A stopped session has nothing left to stop.
    if (active->stoppedBecause) {
      stopButton.clear();
      content->show();
      return;
    }

    auto* button = new QPushButton(active->stopIssued ? "Ending…" : "Stop", content);
    button->setObjectName("roridud.bounded-session-privacy-pill.stop");
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    button->setFont(privacy_pill::stopFont());
    button->setEnabled(snapshot.stopEnabled);
    button->setGeometry(layout.stopButton.toRect());
    const bool issued = active->stopIssued;
    button->setStyleSheet(issued ? "QPushButton { border-radius: 10px; padding: 0px; background: rgba(255,255,255,11);"
                                   " color: rgba(255,255,255,102); }"
                                 : "QPushButton { border-radius: 10px; padding: 0px; background: rgba(255,93,108,33);"
                                   " color: rgb(255,134,144); }");
    button->setToolTip(issued ? "Session is ending" : "Stop session (Alt+Super+period)");
    button->setAccessibleName(issued ? QString("Session is ending")
                                     : "Stop " + QString::fromStdString(snapshot.kindTitle).toLower());
    button->setAccessibleDescription(issued ? "The stop request has already been sent."
                                            : "Ends this bounded session. Keyboard shortcut Alt+Super+period.");
    // The button remembers which presentation it was built for, and requestStop refuses a click
    // whose identifier no longer matches. Rebuilding for the same session keeps the identifier, so
    // the new button still works.
    const Uuid builtFor = active->presentationID;
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(button, &QPushButton::clicked, button, [weak, builtFor] {
      if (auto self = weak.lock()) self->requestStop(Source::visibleButton, builtFor);
    });
    stopButton = button;
    content->show();
  }

  // A provider, when given, has the final word: if it returns nothing, the primary screen is not
  // tried. Without an area, the layout gets no width limit and the panel stays where it is.
  std::optional<privacy_pill::Rect> visibleArea() const {
    if (targetScreenProvider) return targetScreenProvider();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      return privacy_pill::Rect{static_cast<double>(area.x()), static_cast<double>(area.y()),
                                static_cast<double>(area.width()), static_cast<double>(area.height())};
    }
    return std::nullopt;
  }

  void placePanel() {
    const std::optional<privacy_pill::Rect> visible = visibleArea();
    if (!visible) return;
    // The placement counts from the bottom of the visible area; Qt counts from the top.
    const auto frame = privacy_pill::frameIn({visible->x, 0, visible->width, visible->height}, layout.size.width(),
                                             layout.size.height());
    // Turns a distance from the bottom into a top coordinate. For an area with y 30 and height
    // 1050, a frame of height 60 placed 20 above the bottom gets top 30 + 1050 - 20 - 60 = 1000.
    const double top = visible->y + visible->height - frame.y - frame.height;
    panel->setGeometry(static_cast<int>(frame.x), static_cast<int>(top), static_cast<int>(frame.width),
                       static_cast<int>(frame.height));
  }

  // Called on each apply, yet an existing lease is kept, so updates do not grab the chord again.
  // The grab is made on the xcb platform only.
  void ensureKeyboardMonitors() {
    if (!active || keyboardMonitorLease || !installsKeyboardMonitors) return;
    if (QGuiApplication::platformName() != "xcb") return;
    std::weak_ptr<Impl> weak = weak_from_this();
    keyboardMonitorLease = privacy_pill::StopChordGrab::grab([weak] {
      // Queued on the application object, so the stop runs later from its event loop and not
      // inside the grab's callback. With no expected identifier, it applies to whichever
      // presentation is active by then.
      QMetaObject::invokeMethod(qApp, [weak] {
        if (auto self = weak.lock()) self->requestStop(Source::keyboardShortcut, std::nullopt);
      }, Qt::QueuedConnection);
    });
  }

  // The single gate for stops. An empty expected identifier matches any presentation; a given one
  // must equal the active one.
  void requestStop(Source source, std::optional<Uuid> expected) {
    if (!active || active->stopIssued || active->projection.status == PrivacyPillStatus::ending ||
        !active->projection.stopVisible || (expected && *expected != active->presentationID)) {
      return;
    }
    // Set before the callback, so a second request, even one made from inside onStop, returns at
    // the gate. Two quick chord presses therefore give one onStop call, and the pill already reads
    // as ending when it runs.
    active->stopIssued = true;
    rebuildContent();
    if (owner->onStop) owner->onStop({active->projection.sessionID, active->projection.kind, source});
  }

  void show() {
    if (!ordersFront) return;
    // Read before show(), since only a change from hidden to visible needs the workspace request
    // repeated.
    const bool wasVisible = panel->isVisible();
    panel->show();
    panel->raise();
    if (!wasVisible && QGuiApplication::platformName() == "xcb") {
      // The window manager takes requests about managed windows only: the map goes out first, then the requests.
      if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) xcb_flush(x11->connection());
      privacy_pill::declareOnEveryWorkspace(static_cast<std::uint32_t>(panel->winId()));
    }
  }

  // Safe to repeat, and before a panel exists. The panel itself is hidden and kept for the next
  // session; the chord is given up.
  void dismiss() {
    active.reset();
    stopButton.clear();
    keyboardMonitorLease.reset();
    if (panel) {
      panel->hide();
      for (QObject* child : panel->children()) delete child;
    }
  }
};

BoundedSessionPrivacyPillController::BoundedSessionPrivacyPillController(ScreenProvider targetScreenProvider,
                                                                         bool ordersFront,
                                                                         bool installsKeyboardMonitors)
    : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->targetScreenProvider = std::move(targetScreenProvider);
  impl_->ordersFront = ordersFront;
  impl_->installsKeyboardMonitors = installsKeyboardMonitors;
}

// Clearing the active presentation also makes any stop still in progress return at its gate, so it
// does not reach back through the owner pointer.
BoundedSessionPrivacyPillController::~BoundedSessionPrivacyPillController() { impl_->dismiss(); }

void BoundedSessionPrivacyPillController::apply(const std::optional<PrivacyPillProjection>& projection,
                                                ResponseMode responseMode) {
  if (!projection) {
    dismiss();
    return;
  }
  const bool ending = projection->status == PrivacyPillStatus::ending;
  auto& active = impl_->active;
  // A stopped presentation is over: whatever comes next is a presentation of its own.
  if (active && !active->stoppedBecause && active->projection.sessionID == projection->sessionID &&
      active->projection.kind == projection->kind) {
    // Latched with an or. If the user has pressed stop and the next projection still says
    // recording, true or false stays true, and the button does not go back to offering a stop.
    active->stopIssued = active->stopIssued || ending;
    active->projection = *projection;
    active->responseMode = responseMode;
  } else {
    // A session first seen while ending starts with its stop already issued, so the button reads
    // "Ending…" at once.
    active = Impl::ActivePresentation{Uuid::random(), *projection, responseMode, ending, std::nullopt};
  }
  impl_->rebuildContent();
  impl_->placePanel();
  impl_->ensureKeyboardMonitors();
  impl_->show();
}

void BoundedSessionPrivacyPillController::dismiss() { impl_->dismiss(); }

// Shows a final notice built from the last projection, with the microphone fact forced off.
// Clearing stopVisible makes requestStop refuse, and the chord is released because nothing is left
// to stop.
void BoundedSessionPrivacyPillController::showStopped(PrivacyPillProjection last, ResponseMode responseMode,
                                                      std::string why) {
  last.microphoneOn = false;
  last.stopVisible = false;
  impl_->active = Impl::ActivePresentation{Uuid::random(), std::move(last), responseMode, false, std::move(why)};
  impl_->keyboardMonitorLease.reset();
  impl_->rebuildContent();
  impl_->placePanel();
  impl_->show();
}

void BoundedSessionPrivacyPillController::requestStop(Source source, std::optional<Uuid> expectedPresentationID) {
  impl_->requestStop(source, expectedPresentationID);
}

std::optional<Uuid> BoundedSessionPrivacyPillController::presentationID() const {
  if (!impl_->active) return std::nullopt;
  return impl_->active->presentationID;
}

// Computed afresh from the same inputs rebuildContent uses, so it describes the active
// presentation even when the panel is not shown.
std::optional<privacy_pill::RenderSnapshot> BoundedSessionPrivacyPillController::currentSnapshot() const {
  if (!impl_->active) return std::nullopt;
  return privacy_pill::renderSnapshot(impl_->active->projection, impl_->active->responseMode,
                                      impl_->active->stopIssued, impl_->active->stoppedBecause);
}

// Null until the first apply or showStopped. The controller keeps ownership, and the panel
// outlasts dismiss.
QWidget* BoundedSessionPrivacyPillController::panel() const { return impl_->panel.get(); }

// Having a lease is not enough; the grab itself must also report that it is held.
bool BoundedSessionPrivacyPillController::chordGrabbed() const {
  return impl_->keyboardMonitorLease != nullptr && impl_->keyboardMonitorLease->held();
}

}  // namespace roridud
