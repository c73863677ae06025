// The prompt review's two hot moments, our own time only (the gateway's answer is already in the draft): from a
// finished proposal to the review drawn on the island, and from Send to the start of the provider task.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LatencyDistribution.hpp"
#include "promptreview/PromptDecisionHandling.hpp"
#include "promptreview/PromptDraftPresentation.hpp"
#include "promptreview/view/PromptPreviewController.hpp"

namespace roridud {
namespace {

QApplication& reviewBenchApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_promptreview";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The coordinator wired as the application wires it: presentation → review on the island → send boundary.
struct ReviewRoad {
  TurnReference turn{Uuid(Uuid::ByteArray{1}), 1, TurnMode::agent};
  std::vector<AgentSession> sessions;
  PrivacyEffectFence fence;
  AgentIslandController island{(reviewBenchApp(), AgentIslandModel(AgentIslandModel::Configuration{}))};
  PromptPreviewController review{island};
  std::unique_ptr<PromptDecisionHandling> handling;
  std::unique_ptr<PromptDraftPresentation> presentation;
  bool taskStarted = false;

  ReviewRoad() {
    for (int i = 0; i < 8; ++i) {
      AgentSession s;
      s.source = i % 2 == 0 ? AgentSource::codex : AgentSource::claude;
      s.sessionID = "session-" + std::to_string(i);
      s.cwd = "/work/project-" + std::to_string(i);
      s.projectTitle = "project-" + std::to_string(i);
      s.status = "idle";
      sessions.push_back(s);
    }
    PromptDecisionHandling::Ports decisionPorts;
    decisionPorts.activeSessionTurn = [this] { return std::optional(turn); };
    decisionPorts.failSyntheticQAProviderDispatch = [] { return false; };
    decisionPorts.runtimeDeviceID = [] { return std::optional<std::string>("device-1"); };
    decisionPorts.privacyEffectFence = &fence;
    decisionPorts.acceptsPrivacyEffect = [](PrivacyEffectPermit, const TurnReference&) { return true; };
    decisionPorts.setState = [](PromptDecisionHandling::StateKind, std::optional<std::string>) {};
    decisionPorts.log = [](const std::string&) {};
    decisionPorts.revokePendingPromptWork = [](const TurnReference&, bool, bool) {};
    decisionPorts.settleAborted = [](const TurnReference&) {};
    decisionPorts.handleReviewedSessionCreation = [](ReviewedSessionCreationRequest) {};
    decisionPorts.notePrimaryProject = [](const std::string&) {};
    decisionPorts.speechLanguage = [](const std::string&) { return std::string("en"); };
    decisionPorts.promptInteractionSnapshot = [](const SessionBindingID&) { return PromptInteractionSnapshot{}; };
    decisionPorts.reopenPromptReview = [](const PromptDraft&, const PromptTurnContext&) {};
    decisionPorts.writeSessionTaskDetail = [](const std::string&, const AgentSession&) {};
    decisionPorts.installManualPromptProviderAuthorization = [](const TurnReference& t) {
      return std::make_shared<ProviderEffectAuthorization>(Uuid(Uuid::ByteArray{2}), t.generation);
    };
    decisionPorts.startPromptProviderTask = [this](PromptProviderTaskRequest) { taskStarted = true; };
    handling = std::make_unique<PromptDecisionHandling>(std::move(decisionPorts));

    PromptDraftPresentation::Ports ports;
    ports.activeSessionTurn = [this] { return std::optional(turn); };
    ports.captureBlocked = [] { return false; };
    ports.ledgerIsCurrent = [](const TurnReference&) { return true; };
    ports.loadValidatedSessions = [this] { return std::optional(sessions); };
    ports.speechLanguage = [](const std::string&) { return std::string("en"); };
    ports.setProcessing = [](const std::string&) {};
    ports.setVisiblePromptTurn = [](const TurnReference&) {};
    ports.sessionsContainPendingInteractions = [](const std::vector<AgentSession>&) { return false; };
    ports.runtimeDeviceID = [] { return std::optional<std::string>("device-1"); };
    ports.prunePendingInteractions = [](const SessionBindingID&) {};
    ports.promptInteractionSnapshot = [](const SessionBindingID&) { return PromptInteractionSnapshot{}; };
    ports.log = [](const std::string&) {};
    ports.showReview = [this](const PromptDraft& draft, const SessionRoute& route,
                              const VoiceSessionCreationReviewDisposition& disposition,
                              const std::optional<ContextCapsuleSnapshot>& capsule,
                              PromptDraftPresentation::DecisionCallback callback) {
      review.show(draft, route, disposition, capsule, false, std::move(callback));
    };
    ports.enrichVisiblePromptDraft = [](const PromptDraft&, const PromptTurnContext&) {};
    ports.handlePromptDecision = [this](const PromptPreviewDecision& decision, const PromptTurnContext& context,
                                        const TurnReference& t, const std::optional<PromptInteractionSnapshot>& s,
                                        const std::optional<PromptDraft>& d, const VoiceTaskProviderAuthority& a) {
      handling->handlePromptDecision(decision, context, t, s, d, a);
    };
    presentation = std::make_unique<PromptDraftPresentation>(std::move(ports));
  }

  PromptDraft draft() const {
    PromptDraft d;
    d.turn = turn;
    d.rawText = "tell project-4 to fix the flaky parser test and run the suite again";
    d.compiledText = "Fix the flaky parser test in project-4, then run the whole suite again.";
    d.suggestedText = d.compiledText;
    d.speechSummary = "Fix the flaky parser test";
    return d;
  }
};

// Proposal → the review presented on the island and its panel drawn once.
void BM_ProposalToReviewVisible(benchmark::State& state) {
  ReviewRoad road;
  std::vector<double> samples;
  QImage frame(380, 256, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    road.presentation->presentPromptDraftReady(road.draft(), {}, false, std::nullopt);
    road.island.panel()->render(&frame);
    samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    state.PauseTiming();
    road.review.dismissSuperseded();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  bench::reportDistribution(state, std::move(samples));
}
BENCHMARK(BM_ProposalToReviewVisible)->Unit(benchmark::kMillisecond)->Iterations(200);

// Send pressed → the provider task started (authority, privacy, snapshot and binding checks included).
void BM_SendToProviderTaskStarted(benchmark::State& state) {
  ReviewRoad road;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    road.presentation->presentPromptDraftReady(road.draft(), {}, false, std::nullopt);
    road.taskStarted = false;
    state.ResumeTiming();
    QElapsedTimer timer;
    timer.start();
    road.review.sendButton()->performClick();
    samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    if (!road.taskStarted) state.SkipWithError("Send did not start the provider task");
  }
  bench::reportDistribution(state, std::move(samples));
}
BENCHMARK(BM_SendToProviderTaskStarted)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
