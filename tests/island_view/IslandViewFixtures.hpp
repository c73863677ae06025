/*
 * Shared fixtures for tests of the island's view and controller. A test calls offscreenApp() to
 * get a Qt application that needs no display, builds a presentation from the run, authority and
 * schema makers, and shows it through IntentLog::options. Input goes in through pressKey, and what
 * the view answers lands in IntentLog::intents. The application is the one piece of shared state:
 * it is created on first request and deleted by a gtest environment after the tests have run.
 */
#pragma once

#include <QApplication>
#include <QKeyEvent>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "island/AgentIslandPresentation.hpp"
#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandController.hpp"

namespace roridud::island_view_test {

// The slot is a static inside an inline function, so the sources that include this header share
// one application. It is returned by reference because offscreenApp() fills it and TearDown clears
// it.
inline QApplication*& offscreenAppInstance() {
  static QApplication* instance = nullptr;
  return instance;
}

// Ends the offscreen application after the last test, so that Qt releases its font caches before the leak check.
class OffscreenAppEnvironment final : public ::testing::Environment {
 public:
  // A run that did not ask for the application leaves the slot null, and deleting null does
  // nothing.
  void TearDown() override {
    delete offscreenAppInstance();
    offscreenAppInstance() = nullptr;
  }
};

// Initialising this variable is what registers the environment. gtest takes ownership of the
// object, so nothing here deletes it, and because the variable is inline the registration happens
// once per program.
[[maybe_unused]] inline ::testing::Environment* const offscreenAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new OffscreenAppEnvironment);

inline QApplication& offscreenApp() {
  if (offscreenAppInstance() == nullptr) {
    // The platform plugin is chosen while QApplication is constructed, so the variable has to be
    // set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, which must stay valid as long as it lives;
    // plain locals would be gone when this function returns.
    static int argc = 1;
    static char name[] = "tests_island_view";
    static char* argv[] = {name, nullptr};
    // Messages with this one prefix are dropped as noise; the rest still reach stderr with their
    // numeric type.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      if (!message.startsWith(QStringLiteral("This plugin does not support"))) {
        std::fprintf(stderr, "Qt(%d): %s\n", static_cast<int>(type), message.toLocal8Bit().constData());
      }
    });
    offscreenAppInstance() = new QApplication(argc, argv);
  }
  return *offscreenAppInstance();
}

// What an island on one fixed screen "DP-1" of `area` is given, with `now` as its clock; nothing else is asked.
inline AgentIslandController::Providers oneScreenProviders(std::function<Date()> now,
                                                           QRect area = QRect(0, 0, 1200, 800),
                                                           bool windowServerPresentationEnabled = true) {
  return AgentIslandController::Providers{
      .now = std::move(now),
      .targetScreenProvider = [area] { return AgentIslandScreen{"DP-1", area, 1}; },
      .topAttachmentInsetProvider = {},
      .compositorTopBleedProvider = {},
      .accessibilityOptionsProvider = {},
      .frontmostApplicationProvider = {},
      .applicationActivator = {},
      .focusOwnershipProvider = {},
      .windowServerPresentationEnabled = windowServerPresentationEnabled};
}

inline AgentIslandRunSummary summary(const std::string& run, AgentIslandRunPhase phase, bool canCancel = true) {
  return AgentIslandRunSummary{.runID = AgentRunID(run),
                               .projectTitle = "voice-app " + run,
                               .provider = ProviderKind::codex,
                               .phase = phase,
                               .canCancel = canCancel,
                               .taskSummary = "Fix the flaky build",
                               .latestSummary = "Ran the tests; two failures left"};
}

// The identifiers are fixed, so two authorities for the same run differ in kind alone.
inline PendingInteractionAuthority authority(const std::string& run, ProviderInteractionKind kind) {
  return PendingInteractionAuthority{.runID = AgentRunID(run),
                                     .bindingID = SessionBindingID("binding-1"),
                                     .generation = 1,
                                     .interactionID = StableRuntimeID<ProviderInteractionIDScope>("interaction-1"),
                                     .operationID = AgentOperationID("op-1"),
                                     .providerRequestID = "request-1",
                                     .providerEventID = "event-1",
                                     .kind = kind,
                                     .schemaCanonicalDigest = "schema_1",
                                     .exactActionDigest = "action_1"};
}

inline ProviderInteractionSchema questionSchema(std::vector<std::string> options) {
  ProviderQuestionInteractionSchema schema{.questionID = "q1",
                                           .header = "Branch",
                                           .prompt = "Which branch should the fix land on?",
                                           .options = {},
                                           .allowsOther = false,
                                           .isSecret = false};
  for (auto& option : options) schema.options.push_back({.label = std::move(option), .description = ""});
  return schema;
}

inline ProviderInteractionSchema approvalSchema() {
  return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                           .prompt = "Run make test in the project folder",
                                           .oneShotDecision = ProviderApprovalOneShotDecision::accept};
}

// A presentation of `state` about the first of `runs`.
inline AgentIslandPresentation presentation(AgentIslandStateKind state, std::vector<AgentIslandRunSummary> runs) {
  AgentIslandPresentation value;
  value.state = state;
  value.surface = state == AgentIslandStateKind::overview ? AgentIslandSurface::overview : AgentIslandSurface::attention;
  // An overview selects no run, and front() on an empty list would be undefined, so in both cases
  // selectedRunID keeps its default.
  if (state != AgentIslandStateKind::overview && !runs.empty()) value.selectedRunID = runs.front().runID;
  // Counted before the move below empties runs.
  value.visibleRunCount = static_cast<int>(runs.size());
  value.runs = std::move(runs);
  return value;
}

// A key pressed and released on `widget`, delivered as the window system would.
inline void pressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // Space is the one key that carries text here; a letter sent through this helper arrives with an
  // empty text.
  const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  // sendEvent delivers synchronously and takes no ownership, so both events can live on the stack
  // and their handlers have run when pressKey returns.
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(widget, &release);
}

// Records the intents a view sends.
struct IntentLog {
  std::vector<AgentIslandIntent> intents;
  AgentIslandContentView::Options options(AgentIslandPresentation shown, bool actionable = true) {
    AgentIslandContentView::Options o;
    o.presentation = std::move(shown);
    // The callback captures this, so the log must stay in place and outlive the view that holds
    // these options.
    o.intent = [this](const AgentIslandIntent& intent) { intents.push_back(intent); };
    o.interactionActionable = actionable;
    return o;
  }
};

}  // namespace roridud::island_view_test
