/*
 * Runs the panel's window through placing, fading and hiding, with the state held in an Impl that
 * owns the window, its child wave view and the current opacity animation. placeAndFadeIn() and
 * fadeOut() both go through startFade(), which replaces any fade still running. Palette and frame
 * state are handed on to the wave view, which does the drawing.
 */
#include "audio/view/QtSpeakingIndicatorPanel.hpp"

#include <QGuiApplication>
#include <QPainterPath>
#include <QPalette>
#include <QRegion>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWidget>

#include "audio/view/SpeakingWaveView.hpp"

namespace roridud {

// The window is a value member, so destroying Impl destroys it together with its Qt children: the
// wave view and any animation still running.
struct QtSpeakingIndicatorPanel::Impl {
  explicit Impl(Options givenOptions) : options(std::move(givenOptions)) {}
  Options options;
  QWidget window;
  SpeakingWaveView* wave = nullptr;  // owned by `window`
  QPointer<QPropertyAnimation> fade;

  void startFade(double target, std::chrono::milliseconds duration, std::function<void()> completion) {
    if (fade) {
      // A new fade replaces the running one; the old one's completion never runs.
      fade->disconnect();
      fade->stop();
      delete fade;
    }
    auto* animation = new QPropertyAnimation(&window, "windowOpacity", &window);
    animation->setDuration(static_cast<int>(duration.count()));
    // Starting from the current opacity avoids a jump: a fade-in that interrupts a fade-out at 0.4
    // climbs from 0.4 to 1.
    animation->setStartValue(window.windowOpacity());
    animation->setEndValue(target);
    QObject::connect(animation, &QPropertyAnimation::finished, &window,
                     [this, animation, completion = std::move(completion)] {
                       animation->deleteLater();
                       // Cleared before the completion runs, so that a completion which starts
                       // another fade does not delete the animation still emitting finished().
                       if (fade == animation) fade = nullptr;
                       if (completion) completion();
                     });
    // Stored before start(), so a fade that finishes at once, as with a zero duration, still finds
    // itself here and clears the pointer.
    fade = animation;
    animation->start();
  }
};

QtSpeakingIndicatorPanel::QtSpeakingIndicatorPanel(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  QWidget& window = impl_->window;
  window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                        Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint |
                        Qt::X11BypassWindowManagerHint);
  if (impl_->options.opaque) {
    QPalette background = window.palette();
    background.setColor(QPalette::Window, QColor::fromRgb(kOpaqueBackground));
    window.setPalette(background);
    window.setAutoFillBackground(true);
    // The capsule is the window's shape; the ribbons taper to nothing inside its rounded ends.
    QPainterPath capsule;
    // A corner radius of half the height turns both ends into half circles.
    capsule.addRoundedRect(QRectF(0, 0, kWidth, kHeight), kHeight / 2.0, kHeight / 2.0);
    window.setMask(QRegion(capsule.toFillPolygon().toPolygon()));
  } else {
    window.setAttribute(Qt::WA_TranslucentBackground);
  }
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setAttribute(Qt::WA_TransparentForMouseEvents);
  window.setFocusPolicy(Qt::NoFocus);
  window.setFixedSize(kWidth, kHeight);
  // Begins fully transparent, so the first show() reveals nothing until the fade raises the
  // opacity.
  window.setWindowOpacity(0);
  impl_->wave = new SpeakingWaveView(&window);
  impl_->wave->setGeometry(0, 0, kWidth, kHeight);
  impl_->wave->applyIndicatorPalette(speakingIndicatorPalette(SpeakingIndicatorMode::dictation));
}

QtSpeakingIndicatorPanel::~QtSpeakingIndicatorPanel() = default;

QWidget& QtSpeakingIndicatorPanel::window() const { return impl_->window; }
SpeakingWaveView& QtSpeakingIndicatorPanel::waveView() const { return *impl_->wave; }

void QtSpeakingIndicatorPanel::applyPalette(const IndicatorPalette& palette) { impl_->wave->applyIndicatorPalette(palette); }

// Also true part-way through a fade, while the window is visible but its opacity is still below 1.
bool QtSpeakingIndicatorPanel::needsFadeIn() const {
  return impl_->window.windowOpacity() < 1 || !impl_->window.isVisible();
}

void QtSpeakingIndicatorPanel::placeAndFadeIn(std::chrono::milliseconds duration) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (screen) {
    // Centred horizontally, 28 pixels above the bottom of the available area (above a panel or dock).
    const QRect area = screen->availableGeometry();
    // On a 1920 x 1080 area at the origin, a 232 x 48 window lands at x = 960 - 116 = 844, y =
    // 1080 - 28 - 48 = 1004. With no screen the window keeps its position.
    impl_->window.move(area.x() + area.width() / 2 - kWidth / 2, area.y() + area.height() - kBottomMargin - kHeight);
  }
  impl_->window.show();
  impl_->window.raise();
  if (impl_->options.afterShow) impl_->options.afterShow(static_cast<std::uintptr_t>(impl_->window.winId()));
  impl_->startFade(1.0, duration, nullptr);
}

// The window stays shown at opacity 0 afterwards; hiding it is a separate step, orderOut().
void QtSpeakingIndicatorPanel::fadeOut(std::chrono::milliseconds duration, std::function<void()> completion) {
  impl_->startFade(0.0, duration, std::move(completion));
}

void QtSpeakingIndicatorPanel::orderOut() { impl_->window.hide(); }

// Drops a running fade without calling its completion. Deleting the animation also nulls the
// QPointer, and opacity 0 makes the next fade-in start from nothing.
void QtSpeakingIndicatorPanel::removeImmediately() {
  if (impl_->fade) {
    impl_->fade->disconnect();
    impl_->fade->stop();
    delete impl_->fade;
  }
  impl_->window.setWindowOpacity(0);
  impl_->window.hide();
}

void QtSpeakingIndicatorPanel::setFrameState(const SpeakingWaveFrameState& state) { impl_->wave->setFrameState(state); }

}  // namespace roridud
