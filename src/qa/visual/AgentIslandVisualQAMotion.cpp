// The second half of a visual QA run, after the status document: the capture backdrop and its beacon, the wait
// for the runner's start signal, the scripted timeline, the prompt review's motion, the soak cycle, the motion
// events and the orderly shutdown.

#include <QApplication>
#include <QPushButton>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <array>
#include <fstream>
#include <iterator>

#include "base/Json.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "qa/QAFormat.hpp"
#include "qa/visual/AgentIslandCanonicalFixture.hpp"
#include "qa/visual/AgentIslandVisualQADelegate.hpp"
#include "qa/visual/AgentIslandVisualQAFixtures.hpp"

namespace roridud {

namespace {

using MotionState = AgentIslandCanonicalState;
using MotionDelegate = AgentIslandVisualQADelegate;

constexpr std::array<MotionState, 8> kSoakCycle{MotionState::working,  MotionState::detail,    MotionState::overview, MotionState::question,
                                          MotionState::approval, MotionState::completed, MotionState::failed,   MotionState::cancelled};
constexpr int kBeaconWidth = 160;
constexpr int kBeaconHeight = 24;
// The beacon's top edge below the screen's top, in points.
constexpr int kBeaconTop = 308;
constexpr int kStartSignalPollMilliseconds = 20;

int milliseconds(double seconds) { return static_cast<int>(std::lround(seconds * 1000)); }

json::Value framePoints(const QRect& rect) {
  return json::Value{{"height", rect.height()}, {"width", rect.width()}, {"x", rect.x()}, {"y", rect.y()}};
}

}  // namespace

void MotionDelegate::showCaptureBackdrop() {
  const QRect frame = captureScreen_->screen.geometry;
  // In the window manager's normal layer, raised over the windows there, so that the island, which keeps itself
  // above other windows, always stands over it: a window manager stacks windows of one layer as it likes (openbox
  // put a later island below an earlier backdrop of the same layer). It never takes focus or the pointer.
  auto backdrop = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                         Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
  backdrop->setObjectName(QStringLiteral("roridud.agent-island.qa-backdrop"));
  backdrop->setAttribute(Qt::WA_ShowWithoutActivating);
  QPalette palette = backdrop->palette();
  palette.setColor(QPalette::Window, QColor::fromRgbF(0.145F, 0.153F, 0.165F, 1.0F));
  backdrop->setPalette(palette);
  backdrop->setAutoFillBackground(true);
  backdrop->setGeometry(frame);
  // Open where the island hangs: on Xvfb with openbox and no compositing manager the island's window (one with
  // alpha) was never seen over the whole backdrop, though the window stood above it and held its pixels (over
  // another program's window it is seen). The widest and tallest surface it takes (a review with its context
  // card, and the top bleed) fits.
  const int holeWidth = 380;
  const int holeHeight = 260;
  backdrop->setMask(QRegion(0, 0, frame.width(), frame.height()) -
                    QRegion((frame.width() - holeWidth) / 2, 0, holeWidth, holeHeight));
  installCaptureBeacon(*backdrop, frame);
  backdrop->show();
  backdrop->raise();
  captureBackdrop_ = std::move(backdrop);
}

QPoint MotionDelegate::beaconOrigin(const QRect& referenceFrame) const {
  const QRect screen = captureScreen_->screen.geometry;
  const double centre = referenceFrame.x() + referenceFrame.width() / 2.0;
  return QPoint(static_cast<int>(std::lround(centre - screen.x() - kBeaconWidth / 2.0)), kBeaconTop);
}

void MotionDelegate::installCaptureBeacon(QWidget& backdrop, const QRect& referenceFrame) {
  auto* beacon = new QWidget(&backdrop);
  beacon->setObjectName(QStringLiteral("roridud.agent-island.qa-capture-beacon"));
  QPalette palette = beacon->palette();
  palette.setColor(QPalette::Window, Qt::white);
  beacon->setPalette(palette);
  beacon->setAutoFillBackground(true);
  beacon->setGeometry(QRect(beaconOrigin(referenceFrame), QSize(kBeaconWidth, kBeaconHeight)));
  beacon->hide();
  beaconView_ = beacon;
}

void MotionDelegate::lightCaptureBeacon() {
  if (!beaconView_ || beaconLitUptime_) return;
  if (captureScreen_) {
    const QRect reference = controller_ ? controller_->promptReviewPanel().geometry() : captureScreen_->screen.geometry;
    beaconView_->move(beaconOrigin(reference));
  }
  beaconView_->show();
  // Painted and pushed to the window now, not at the loop's next turn: the runner lines its recording up with
  // the moment below.
  beaconView_->repaint();
  beaconLitUptime_ = host_.uptime();
}

void MotionDelegate::awaitMotionStartSignal() {
  startSignalDeadline_ = host_.uptime() + kStartSignalWaitSeconds;
  auto* timer = new QTimer(this);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(kStartSignalPollMilliseconds);
  connect(timer, &QTimer::timeout, this, [this] { pollStartSignal(); });
  motionStartTimer_ = timer;
  timer->start();
}

void MotionDelegate::pollStartSignal() {
  if (!motionStartTimer_) return;
  // Any readable file counts: the runner owns the directory, and the signal carries nothing but its presence.
  std::ifstream file(loaded_.directory / kStartSignalFile, std::ios::binary);
  const bool signalled = file && std::istreambuf_iterator<char>(file) != std::istreambuf_iterator<char>();
  if (signalled) {
    motionStartTimer_->stop();
    motionStartTimer_->deleteLater();
    motionStartTimer_ = nullptr;
    auto* beacon = new QTimer(this);
    beacon->setSingleShot(true);
    beacon->setTimerType(Qt::PreciseTimer);
    connect(beacon, &QTimer::timeout, this, [this] {
      if (beaconTimer_) beaconTimer_->deleteLater();
      beaconTimer_ = nullptr;
      lightCaptureBeacon();
      startScriptedMotion();
    });
    beaconTimer_ = beacon;
    beacon->start(milliseconds(kBeaconDelaySeconds));
    return;
  }
  if (host_.uptime() > startSignalDeadline_) {
    stopTimers();
    if (controller_) controller_->invalidate();
    reviewController_.reset();
    if (captureBackdrop_) captureBackdrop_->hide();
    host_.terminate();
  }
}

void MotionDelegate::startScriptedMotion() {
  if (loaded_.manifest.playsReviewMotion()) scheduleReviewMotionTransitions();
  for (const AgentIslandVisualQATimelineStep& step : loaded_.manifest.timeline) {
    QTimer::singleShot(milliseconds(step.atSeconds), Qt::PreciseTimer, this, [this, step] {
      if (!controller_) return;
      controller_->apply(AgentIslandCanonicalFixture::presentation(step.state), step.animated);
      recordMotionEvent(step.state, step.atSeconds, step.animated);
    });
  }
  scheduleShutdown();
}

void MotionDelegate::presentReviewMotion() {
  reviewController_ = std::make_unique<PromptPreviewController>(*controller_, host_.now);
  reviewController_->show(AgentIslandVisualQAFixtures::motionDraft(), AgentIslandVisualQAFixtures::motionRoute(),
                          VoiceSessionCreationReviewDisposition::notRequested(), std::nullopt, false,
                          [](const PromptPreviewDecision&) {
                            // The motion's Send is pressed by the run itself; its decision has nowhere to go.
                          });
  recordMotionEvent(std::string("review-ready"), 0, false);
  reviewMotionBinding_ = SessionBindingID(AgentIslandVisualQAFixtures::kReviewMotionBinding);
}

void MotionDelegate::scheduleReviewMotionTransitions() {
  if (!reviewMotionBinding_) return;
  const SessionBindingID binding = *reviewMotionBinding_;
  QTimer::singleShot(1000, Qt::PreciseTimer, this, [this] {
    PromptPreviewController* review = reviewController_.get();
    if (review == nullptr || review->window() == nullptr) return;
    QWidget* send = findView(QStringLiteral("roridud.prompt-preview.send"), review->window());
    if (auto* button = dynamic_cast<PromptReviewActionButton*>(send)) {
      button->performClick();
    } else if (auto* push = qobject_cast<QPushButton*>(send)) {
      push->click();
    } else {
      return;
    }
    review->beginHandoff(AgentIslandVisualQAFixtures::motionHandoff(), AgentIslandVisualQAFixtures::kHandoffDestination,
                         true);
    recordMotionEvent(std::string("review-handoff"), 1.0, true);
  });
  QTimer::singleShot(2000, Qt::PreciseTimer, this, [this, binding] {
    if (!controller_) return;
    (void)controller_->consume(AgentIslandVisualQAFixtures::motionOutput(RuntimeOutputKind::confirming, binding, 100), true);
    recordMotionEvent(MotionState::confirming, 2.0, true);
  });
  QTimer::singleShot(3000, Qt::PreciseTimer, this, [this, binding] {
    if (!controller_) return;
    (void)controller_->consume(AgentIslandVisualQAFixtures::motionOutput(RuntimeOutputKind::started, binding, 101), true);
    recordMotionEvent(MotionState::working, 3.0, true);
  });
}

void MotionDelegate::startSoak(double interval) {
  auto* timer = new QTimer(this);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(milliseconds(interval));
  connect(timer, &QTimer::timeout, this, [this] { soakStep(); });
  soakTimer_ = timer;
  timer->start();
}

void MotionDelegate::soakStep() {
  if (!controller_) return;
  const MotionState state = kSoakCycle[soakStateIndex_ % kSoakCycle.size()];
  ++soakStateIndex_;
  controller_->apply(AgentIslandCanonicalFixture::presentation(state), true);
  recordMotionEvent(state, host_.uptime() - startedUptime_, true);
}

void MotionDelegate::recordMotionEvent(MotionState state, double requestedAt, bool animated) {
  recordMotionEvent(std::string(rawValue(state)), requestedAt, animated);
}

void MotionDelegate::recordMotionEvent(const std::string& state, double requestedAt, bool animated) {
  if (!controller_) return;
  AgentIslandPanel& panel = controller_->promptReviewPanel();
  ++motionEventCount_;
  if (motionEvents_.size() >= kStoredMotionEventLimit) return;
  motionEvents_.push_back(json::Value{{"animated", animated},
                                      {"applied_uptime", host_.uptime()},
                                      {"frame_points", framePoints(panel.geometry())},
                                      {"requested_at_seconds", requestedAt},
                                      {"state", state},
                                      {"window_number", static_cast<std::uint64_t>(panel.winId())}});
}

void MotionDelegate::scheduleShutdown() {
  QTimer::singleShot(milliseconds(loaded_.manifest.holdSeconds), Qt::PreciseTimer, this, [this] { shutdown(); });
}

void MotionDelegate::stopTimers() {
  for (QPointer<QTimer>* timer : {&soakTimer_, &motionStartTimer_, &beaconTimer_}) {
    if (*timer) {
      (*timer)->stop();
      (*timer)->deleteLater();
    }
    *timer = nullptr;
  }
}

void MotionDelegate::shutdown() {
  stopTimers();
  try {
    writeMotionReceipt();
  } catch (const std::exception&) {
    // The runner tells an orderly end by the document; without it the run still ends.
  }
  if (controller_) controller_->invalidate();
  reviewController_.reset();
  if (captureBackdrop_) captureBackdrop_->hide();
  host_.terminate();
}

void MotionDelegate::writeMotionReceipt() {
  std::int64_t panels = 0;
  for (const QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == QStringLiteral("roridud.agent-island.window")) ++panels;
  }
  json::Value document{
      {"capture_backdrop", captureBackdrop_ != nullptr},
      {"content_free", true},
      {"event_count", motionEventCount_},
      {"events", json::Value(motionEvents_)},
      {"events_truncated", motionEvents_.size() < motionEventCount_},
      {"qa_panel_count_before_shutdown", panels},
      {"qa_started_uptime", startedUptime_},
      {"schema_version", 1},
      {"soak_interval_seconds", loaded_.manifest.soakIntervalSeconds ? json::Value(*loaded_.manifest.soakIntervalSeconds)
                                                                     : json::Value()},
  };
  if (beaconLitUptime_) {
    document["beacon"] = json::Value{{"band_height_points", 40},
                                     {"height_points", kBeaconHeight},
                                     {"inset_in_band_points", 8},
                                     {"lit_uptime", *beaconLitUptime_},
                                     {"width_points", kBeaconWidth}};
  }
  writeOutput(kMotionFile, QByteArray::fromStdString(qa::writeSortedEscapedSlashes(document)), kMotionMaximumBytes);
}

}  // namespace roridud
