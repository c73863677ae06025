/*
 * Drives a visual QA run from launch: it draws still images of the island, puts a live island on
 * screen, writes a status document and then leaves the run to its timers. The stills come from
 * short-lived controllers fed with fixed presentations, while the live island and any review built
 * on it are members that last as long as the delegate. Everything that touches the platform goes
 * through the host's functions, for which the constructor supplies defaults. Launch order matters:
 * the screen is read before any controller is made, and the status is written only once all images
 * and the live island exist. A failure on the way there ends in one shared teardown that asks the
 * host to terminate.
 */
#include "qa/visual/AgentIslandVisualQADelegate.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "base/Json.hpp"
#include "qa/QAWrittenOnceFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "qa/QAFormat.hpp"
#include "qa/visual/AgentIslandCanonicalFixture.hpp"
#include "qa/visual/AgentIslandSnapshotRenderer.hpp"
#include "qa/visual/AgentIslandVisualQAFixtures.hpp"

namespace roridud {

namespace {

using RenderedVariant = AgentIslandVisualVariant;
using LaunchDelegate = AgentIslandVisualQADelegate;

// Goes with the "@2x" in the file names: a view of 100 by 40 points becomes an image of 200 by 80
// pixels at 144 dots per inch. The renderer accepts scales from 1 to 4 only.
constexpr double kSnapshotScale = 2;

// These variants are drawn through a prompt review built on the controller; the others are drawn
// from a canonical presentation. A new review variant has to be listed here, or renderVariants
// takes the canonical path for it.
bool isReviewVariant(RenderedVariant variant) {
  return variant == RenderedVariant::reviewReady || variant == RenderedVariant::reviewContext || variant == RenderedVariant::reviewEnriching ||
         variant == RenderedVariant::reviewBlocked || variant == RenderedVariant::reviewHandoff;
}

// Seconds that do not jump when the wall clock is set, so they suit measuring elapsed time. 12 s
// and 500,000,000 ns give 12.5.
double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Date wallClock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The double duration keeps the fraction: 1500 ms after the epoch becomes 1.5.
  return Date::fromUnixSeconds(std::chrono::duration<double>(since).count());
}

std::optional<LaunchDelegate::CaptureScreen> mainScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the first listed one is used; with no screens at all the result is
  // nullopt, and the run goes on without a capture screen.
  if (screen == nullptr && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().front();
  if (screen == nullptr) return std::nullopt;
  const QString name = screen->name();
  // Qt gives an X screen no display number: the island tells screens apart by their output names.
  return LaunchDelegate::CaptureScreen{
      .screen = AgentIslandScreen{name.isEmpty() ? std::nullopt : std::optional(name.toStdString()), screen->geometry(),
                                  screen->devicePixelRatio()},
      .displayID = 0,
      .displayName = name.isEmpty() ? std::string("unknown") : name.toStdString()};
}

// Shared by the still-image controllers and the live one, so both shorten titles and details at
// the same limits.
AgentIslandModel qaModel() {
  return AgentIslandModel(AgentIslandModel::Configuration{
      .terminalDwell = 6, .projectTitleCharacterLimit = 40, .expandedDetailCharacterLimit = 180});
}

}  // namespace

// An empty host function, or a process ID of 0, means "use the default". After construction each
// of the five functions is callable, so the rest of the class calls them unchecked.
LaunchDelegate::AgentIslandVisualQADelegate(LoadedAgentIslandVisualQA loaded, Host host)
    : loaded_(std::move(loaded)), host_(std::move(host)) {
  if (!host_.makeController) {
    host_.makeController = [](AgentIslandModel model, AgentIslandController::Providers providers) {
      return std::make_unique<AgentIslandController>(std::move(model), std::move(providers));
    };
  }
  if (!host_.captureScreen) host_.captureScreen = mainScreen;
  if (!host_.uptime) host_.uptime = monotonicSeconds;
  if (!host_.now) host_.now = wallClock;
  if (!host_.terminate) host_.terminate = [] { QCoreApplication::exit(0); };
  if (host_.processID == 0) host_.processID = ::getpid();
}

LaunchDelegate::~AgentIslandVisualQADelegate() {
  // Timers stop before the objects they may work on are destroyed.
  stopTimers();
  // The review is built on the live island: it goes first.
  reviewController_.reset();
  controller_.reset();
}

std::string LaunchDelegate::snapshotFileName(AgentIslandCanonicalState state) {
  return "agent-island-" + std::string(rawValue(state)) + "@2x.png";
}

std::string LaunchDelegate::variantFileName(RenderedVariant variant) {
  return "agent-island-variant-" + std::string(rawValue(variant)) + "@2x.png";
}

// Depth-first search that tests the root before its children and returns the first match. Children
// that are not widgets are skipped. A null root gives nullptr, so a caller may pass a window it
// has not checked yet.
QWidget* LaunchDelegate::findView(const QString& identifier, QWidget* root) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == identifier) return root;
  for (QObject* child : root->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget == nullptr) continue;
    if (QWidget* found = findView(identifier, widget)) return found;
  }
  return nullptr;
}

QWidget* LaunchDelegate::captureBackdrop() const { return captureBackdrop_.get(); }
QWidget* LaunchDelegate::beaconView() const { return beaconView_.data(); }

// Turns on window server presentation whatever the caller's providers say. The live controller
// does not come through here and keeps the provider's own default.
std::unique_ptr<AgentIslandController> LaunchDelegate::makeController(AgentIslandController::Providers providers) const {
  providers.windowServerPresentationEnabled = true;
  return host_.makeController(qaModel(), std::move(providers));
}

AgentIslandController::Providers LaunchDelegate::screenProviders() const {
  AgentIslandController::Providers providers;
  const std::optional<AgentIslandScreen> screen =
      captureScreen_ ? std::optional(captureScreen_->screen) : std::nullopt;
  // The screen is captured by value, so the provider needs neither this delegate nor a later value
  // of captureScreen_.
  providers.targetScreenProvider = [screen] { return screen; };
  return providers;
}

void LaunchDelegate::writeOutput(const std::string& name, const QByteArray& data, std::int64_t maximumBytes) const {
  const auto claim = qa::WrittenOnceFile::claim(loaded_.directory / name);
  claim->writeOnce(ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())),
                   maximumBytes);
}

// The start time is taken first, so rendering time counts as part of the run.
void LaunchDelegate::applicationDidFinishLaunching() {
  startedUptime_ = host_.uptime();
  captureScreen_ = host_.captureScreen();
  const AgentIslandVisualQAManifest& manifest = loaded_.manifest;
  // The backdrop needs a known screen and is made at most once. It is up before rendering starts,
  // so the status can report it.
  if (manifest.scriptedMotion() && captureScreen_ && !captureBackdrop_) showCaptureBackdrop();
  try {
    renderSnapshots();
    renderVariants();
    AgentIslandController::Providers live;
    const std::optional<AgentIslandScreen> screen =
        captureScreen_ ? std::optional(captureScreen_->screen) : std::nullopt;
    live.targetScreenProvider = [screen] { return screen; };
    controller_ = host_.makeController(qaModel(), std::move(live));
    if (manifest.playsReviewMotion()) {
      presentReviewMotion();
    } else {
      controller_->apply(AgentIslandCanonicalFixture::presentation(manifest.liveState), false);
      recordMotionEvent(manifest.liveState, 0, false);
    }
    // Last step of the guarded part: a reader who finds the "ready" status can expect the listed
    // images to be there already.
    writeStatus();
  } catch (const RenderFailure&) {
    // The launch is called from the event loop, which exceptions must not cross, so a failure
    // becomes a teardown here.
    fail();
    return;
  } catch (const std::exception&) {
    fail();
    return;
  }
  // Soak and shutdown timing begin only after a successful launch. With scripted motion the run
  // waits for its start signal; otherwise the shutdown is scheduled at once.
  if (manifest.soakIntervalSeconds) startSoak(*manifest.soakIntervalSeconds);
  if (manifest.scriptedMotion()) {
    awaitMotionStartSignal();
  } else {
    scheduleShutdown();
  }
}

void LaunchDelegate::fail() {
  // Same order as in the destructor, the review before the island it stands on. The controller may
  // still be null, since images are rendered before it is made.
  stopTimers();
  reviewController_.reset();
  if (controller_) controller_->invalidate();
  host_.terminate();
}

// One controller serves all requested states in manifest order, each presentation replacing the
// one before.
void LaunchDelegate::renderSnapshots() {
  AgentIslandController::Providers providers = screenProviders();
  // Fixed zero insets keep the geometry the same whatever the screen's top edge looks like.
  providers.topAttachmentInsetProvider = [](const AgentIslandScreen&) { return 0.0; };
  providers.compositorTopBleedProvider = [](const AgentIslandScreen&) { return 0.0; };
  // Still images of the same state must not change with the desktop's settings.
  providers.accessibilityOptionsProvider = [] { return AgentIslandController::AccessibilityOptions{}; };
  std::unique_ptr<AgentIslandController> snapshot = makeController(std::move(providers));
  for (const AgentIslandCanonicalState state : loaded_.manifest.snapshots) {
    snapshot->apply(AgentIslandCanonicalFixture::presentation(state), false);
    std::optional<QByteArray> image;
    // The controller keeps its last content view while the island is hidden; nothing is shown then.
    AgentIslandContentView* content =
        snapshot->presentation().state == AgentIslandStateKind::hidden ? nullptr : snapshot->content();
    if (content != nullptr) {
      image = AgentIslandSnapshotRenderer::png(*content, kSnapshotScale);
    } else {
      // A hidden island still gets its file: one point square becomes 2 by 2 pixels. The size must
      // not be zero, as the renderer refuses an empty view.
      QWidget placeholder;
      placeholder.resize(1, 1);
      image = AgentIslandSnapshotRenderer::png(placeholder, kSnapshotScale);
    }
    if (!image) {
      snapshot->invalidate();
      throw RenderFailure{};
    }
    try {
      writeOutput(snapshotFileName(state), *image, kImageMaximumBytes);
    } catch (...) {
      snapshot->invalidate();
      throw;
    }
  }
  snapshot->invalidate();
}

// Draws every variant in table order, whatever the manifest lists. Each gets a fresh controller,
// so a hover state, an accessibility option or an actionability override cannot leak into the next
// picture.
void LaunchDelegate::renderVariants() {
  for (const auto& [variant, name] : RawValues<RenderedVariant>::entries) {
    AgentIslandController::Providers providers = screenProviders();
    const double inset = variant == RenderedVariant::notchWorking ? 38 : 0;
    providers.topAttachmentInsetProvider = [inset](const AgentIslandScreen&) { return inset; };
    providers.compositorTopBleedProvider = [](const AgentIslandScreen&) { return 0.0; };
    const AgentIslandController::AccessibilityOptions options{
        .reduceMotion = variant == RenderedVariant::reducedMotionWorking, .increaseContrast = variant == RenderedVariant::highContrastWorking};
    providers.accessibilityOptionsProvider = [options] { return options; };
    std::unique_ptr<AgentIslandController> controller = makeController(std::move(providers));
    if (variant == RenderedVariant::questionFallback || variant == RenderedVariant::approvalFallback) {
      // Reports every pending interaction as not actionable. It is set before the presentation is
      // applied, so the content is built with that answer.
      controller->interactionActionability = [](const PendingInteractionAuthority&) { return false; };
    }
    try {
      if (isReviewVariant(variant)) {
        renderPromptReviewVariant(variant, *controller);
      } else {
        controller->apply(AgentIslandCanonicalFixture::presentation(variant), false);
        AgentIslandContentView* content = controller->content();
        // Unlike the state snapshots, no variant stands for a hidden island, so missing content is
        // a failure.
        if (content == nullptr) throw RenderFailure{};
        if (variant == RenderedVariant::questionHover) {
          (void)content->setControlVisualState(QStringLiteral("Send"), AgentIslandControlVisualState::hover);
        } else if (variant == RenderedVariant::approvalPressed) {
          (void)content->setControlVisualState(QStringLiteral("Allow exact action"),
                                               AgentIslandControlVisualState::pressed);
        } else if (variant == RenderedVariant::questionFocus) {
          if (AgentIslandAnswerField* field = content->answerField()) field->setFocusedAppearance(true);
        }
        const auto image = AgentIslandSnapshotRenderer::png(*content, kSnapshotScale);
        if (!image) throw RenderFailure{};
        writeOutput(variantFileName(variant), *image, kImageMaximumBytes);
      }
    } catch (...) {
      controller->invalidate();
      throw;
    }
    controller->invalidate();
  }
}

void LaunchDelegate::renderPromptReviewVariant(RenderedVariant variant, AgentIslandController& controller) {
  // Read once, so the review's clock and the capsule's times agree and time stands still while the
  // picture is made.
  const Date now = host_.now();
  const auto review = std::make_unique<PromptPreviewController>(controller, [now] { return now; });
  std::optional<ContextCapsuleSnapshot> capsule;
  if (variant == RenderedVariant::reviewContext) capsule = AgentIslandVisualQAFixtures::readyCapsule(now);
  if (variant == RenderedVariant::reviewBlocked) capsule = AgentIslandVisualQAFixtures::blockedCapsule(now);
  review->show(AgentIslandVisualQAFixtures::variantDraft(), AgentIslandVisualQAFixtures::variantRoute(),
               VoiceSessionCreationReviewDisposition::notRequested(), capsule, false,
               [](const PromptPreviewDecision&) {
                 // The runner looks at the picture; a decision has nowhere to go.
               });
  // The handoff picture needs two steps in this order: the send control is pressed as a user
  // would, then the handoff begins.
  if (variant == RenderedVariant::reviewHandoff) {
    QWidget* window = review->window();
    QWidget* send = findView(QStringLiteral("roridud.prompt-preview.send"), window);
    if (window == nullptr || send == nullptr) throw RenderFailure{};
    if (auto* button = dynamic_cast<PromptReviewActionButton*>(send)) {
      button->performClick();
    } else if (auto* push = qobject_cast<QPushButton*>(send)) {
      push->click();
    }
    review->beginHandoff(AgentIslandVisualQAFixtures::variantHandoff(), AgentIslandVisualQAFixtures::kHandoffDestination,
                         false);
  }
  if (variant == RenderedVariant::reviewEnriching) review->noteEnrichmentPending();
  // The picture is taken from the island's overlay, not from the review's window. A missing window
  // or overlay leaves no image and ends as a render failure.
  QWidget* content = review->window() != nullptr ? controller.promptOverlayContent() : nullptr;
  const auto image = content != nullptr ? AgentIslandSnapshotRenderer::png(*content, kSnapshotScale) : std::nullopt;
  if (!image) throw RenderFailure{};
  writeOutput(variantFileName(variant), *image, kImageMaximumBytes);
  review->dismissSuperseded();
}

// Needs the live controller, whose panel supplies the scale, frame and window number.
void LaunchDelegate::writeStatus() {
  AgentIslandPanel& panel = controller_->promptReviewPanel();
  const auto frame = [](const QRect& rect) {
    return json::Value{{"height", rect.height()}, {"width", rect.width()}, {"x", rect.x()}, {"y", rect.y()}};
  };
  json::Value snapshots = json::Value::array();
  for (const auto state : loaded_.manifest.snapshots) snapshots.push_back(std::string(rawValue(state)));
  json::Value variants = json::Value::array();
  for (const auto& entry : RawValues<RenderedVariant>::entries) variants.push_back(std::string(entry.second));
  const AgentIslandVisualQAManifest& manifest = loaded_.manifest;
  // An absent soak interval is written as null, so the key is there in every run. Asking for
  // winId() makes Qt create the native window if there is none yet.
  const json::Value document{
      {"backing_scale", panel.devicePixelRatioF()},
      {"content_free_capture_backdrop", captureBackdrop_ != nullptr},
      {"display_frame_points", frame(captureScreen_ ? captureScreen_->screen.geometry : QRect())},
      {"display_id", captureScreen_ ? captureScreen_->displayID : 0U},
      {"display_name", captureScreen_ ? captureScreen_->displayName : std::string("unknown")},
      {"frame_points", frame(panel.geometry())},
      {"live_state", std::string(rawValue(manifest.liveState))},
      {"pid", host_.processID},
      {"qa_started_uptime", startedUptime_},
      {"scenario", manifest.playsReviewMotion() ? "review-handoff" : "runtime"},
      {"schema_version", 1},
      {"snapshots", snapshots},
      {"soak_interval_seconds", manifest.soakIntervalSeconds ? json::Value(*manifest.soakIntervalSeconds) : json::Value()},
      {"status", "ready"},
      {"variant_snapshots", variants},
      {"window_number", static_cast<std::uint64_t>(panel.winId())},
  };
  const std::string text = qa::writeSortedEscapedSlashes(document);
  writeOutput(kStatusFile, QByteArray::fromStdString(text), kStatusMaximumBytes);
}

}  // namespace roridud
