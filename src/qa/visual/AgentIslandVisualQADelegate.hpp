#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "island/view/AgentIslandController.hpp"
#include "qa/visual/AgentIslandVisualQAManifest.hpp"

class QTimer;
class QWidget;

namespace roridud {

class PromptPreviewController;

// The visual QA application: draws every canonical state the manifest asks for and all the variants to PNG
// files through the island's own controller and widgets, puts the real island on screen in its live state (or
// the prompt review's first frame), writes the status document, then holds, cycles (a soak) or waits for the
// runner's start signal and plays a motion, recording each change, and finally ends the application.
// Outputs go into the manifest's directory, each claimed exclusively and written once. Main thread only; its
// timers and the tasks they start belong to it and die with it.
class AgentIslandVisualQADelegate final : public QObject {
 public:
  // Makes an island controller over `model` with the providers given set and every other one as the
  // application composes it.
  using ControllerFactory =
      std::function<std::unique_ptr<AgentIslandController>(AgentIslandModel model, AgentIslandController::Providers)>;

  // The screen the run draws on, with what the status document says of it.
  struct CaptureScreen {
    AgentIslandScreen screen;
    // The screen's display number; 0 when the window system gives none.
    std::uint32_t displayID = 0;
    std::string displayName;
  };

  struct Host {
    ControllerFactory makeController;
    // The primary screen, else the first; none without a screen.
    std::function<std::optional<CaptureScreen>()> captureScreen;
    // Seconds of the monotonic clock.
    std::function<double()> uptime;
    std::function<Date()> now;
    // Ends the application (its loop returns).
    std::function<void()> terminate;
    std::int64_t processID = 0;
  };

  static constexpr const char* kStatusFile = "agent-island-status.json";
  static constexpr const char* kMotionFile = "agent-island-motion-events.json";
  static constexpr const char* kStartSignalFile = ".motion-start";
  static constexpr std::int64_t kImageMaximumBytes = 8'388'608;
  static constexpr std::int64_t kStatusMaximumBytes = 16'384;
  static constexpr std::int64_t kMotionMaximumBytes = 65'536;
  static constexpr std::size_t kStoredMotionEventLimit = 128;
  static constexpr double kStartSignalWaitSeconds = 180;
  static constexpr double kBeaconDelaySeconds = 3;

  // Host members left empty take the real desktop's: the plain controller, Qt's screens, CLOCK_MONOTONIC, the
  // wall clock, QCoreApplication::exit(0) and this process.
  AgentIslandVisualQADelegate(LoadedAgentIslandVisualQA loaded, Host host);
  ~AgentIslandVisualQADelegate() override;
  AgentIslandVisualQADelegate(const AgentIslandVisualQADelegate&) = delete;
  AgentIslandVisualQADelegate& operator=(const AgentIslandVisualQADelegate&) = delete;

  // The launch: snapshots, variants, the live state, the status document, then the run's shape.
  void applicationDidFinishLaunching();

  // Depth-first, a view before its children, children in order: the first whose object name is `identifier`.
  [[nodiscard]] static QWidget* findView(const QString& identifier, QWidget* root);
  // The PNG file name of a state or a variant.
  [[nodiscard]] static std::string snapshotFileName(AgentIslandCanonicalState state);
  [[nodiscard]] static std::string variantFileName(AgentIslandVisualVariant variant);

  // What the run holds, for its tests.
  [[nodiscard]] AgentIslandController* controller() const { return controller_.get(); }
  [[nodiscard]] QWidget* captureBackdrop() const;
  [[nodiscard]] QWidget* beaconView() const;
  [[nodiscard]] std::optional<double> beaconLitUptime() const { return beaconLitUptime_; }
  [[nodiscard]] const std::vector<json::Value>& motionEvents() const { return motionEvents_; }
  [[nodiscard]] std::size_t motionEventCount() const { return motionEventCount_; }

 private:
  struct RenderFailure {};

  [[nodiscard]] std::unique_ptr<AgentIslandController> makeController(AgentIslandController::Providers providers) const;
  [[nodiscard]] AgentIslandController::Providers screenProviders() const;
  void renderSnapshots();
  void renderVariants();
  void renderPromptReviewVariant(AgentIslandVisualVariant variant, AgentIslandController& controller);
  void writeOutput(const std::string& name, const QByteArray& data, std::int64_t maximumBytes) const;
  void writeStatus();
  void fail();

  // Motion (AgentIslandVisualQAMotion.cpp).
  void showCaptureBackdrop();
  void installCaptureBeacon(QWidget& backdrop, const QRect& referenceFrame);
  [[nodiscard]] QPoint beaconOrigin(const QRect& referenceFrame) const;
  void lightCaptureBeacon();
  void awaitMotionStartSignal();
  void pollStartSignal();
  void startScriptedMotion();
  void scheduleReviewMotionTransitions();
  void presentReviewMotion();
  void startSoak(double interval);
  void soakStep();
  void recordMotionEvent(AgentIslandCanonicalState state, double requestedAt, bool animated);
  void recordMotionEvent(const std::string& state, double requestedAt, bool animated);
  void scheduleShutdown();
  void shutdown();
  void writeMotionReceipt();
  void stopTimers();

  LoadedAgentIslandVisualQA loaded_;
  Host host_;
  std::unique_ptr<AgentIslandController> controller_;
  std::unique_ptr<QWidget> captureBackdrop_;
  std::optional<CaptureScreen> captureScreen_;
  std::vector<json::Value> motionEvents_;
  std::size_t motionEventCount_ = 0;
  QPointer<QTimer> soakTimer_;
  QPointer<QTimer> motionStartTimer_;
  QPointer<QTimer> beaconTimer_;
  QPointer<QWidget> beaconView_;
  std::optional<double> beaconLitUptime_;
  std::optional<SessionBindingID> reviewMotionBinding_;
  std::size_t soakStateIndex_ = 0;
  double startedUptime_ = 0;
  double startSignalDeadline_ = 0;
  std::unique_ptr<PromptPreviewController> reviewController_;
};

}  // namespace roridud
