// The prompt review's two hot moments, our own time only (the gateway's answer is already in the draft): from a
// finished proposal to the review drawn on the island, and from Send to the decision reaching the coordinator's
// send boundary with its authority and interaction snapshot.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LatencyDistribution.hpp"
#include "promptreview/view/PromptDraftPresentation.hpp"
#include "promptreview/view/PromptPreviewController.hpp"

namespace roridud {
namespace {

// The application is built on the first call and then shared: Qt allows one per process, and both
// benchmarks need it. It is never deleted, so no widget can outlive it.
QApplication& reviewBenchApp() {
  static QApplication* app = [] {
    // Qt reads the platform name while the application is constructed, so this must be set first;
    // the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so both must live as long as it does; locals
    // of the lambda would dangle once it returned.
    static int argc = 1;
    static char name[] = "bench_promptreview";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Presentation → review on the island → the send boundary's entry, wired as the application wires them.
struct ReviewRoad {
  TurnReference turn{Uuid(Uuid::ByteArray{1}), 1, TurnMode::agent};
  std::vector<AgentSession> sessions;
  // The comma operator builds the application before the island, since Qt widgets cannot be
  // created without one; its result is dropped and the model alone initializes the member.
  AgentIslandController island{(reviewBenchApp(), AgentIslandModel(AgentIslandModel::Configuration{}))};
  PromptPreviewController review{island};
  // Declared after the island and the review, so it is destroyed before them: its ports call into
  // the review.
  std::unique_ptr<PromptDraftPresentation> presentation;
  bool taskStarted = false;

  ReviewRoad() {
    // Even numbers become codex sessions and odd ones claude, so project-4, which the draft names,
    // is a codex session.
    for (int i = 0; i < 8; ++i) {
      AgentSession s;
      s.source = i % 2 == 0 ? AgentSource::codex : AgentSource::claude;
      s.sessionID = "session-" + std::to_string(i);
      s.cwd = "/work/project-" + std::to_string(i);
      s.projectTitle = "project-" + std::to_string(i);
      s.status = "idle";
      sessions.push_back(s);
    }
    PromptDraftPresentation::Ports ports;
    // This port and several below capture the rig's own address, so a ReviewRoad must stay where
    // it was built.
    ports.activeSessionTurn = [this] { return std::optional(turn); };
    ports.captureBlocked = [] { return false; };
    ports.ledgerIsCurrent = [](const TurnReference&) { return true; };
    // Each call copies all eight sessions, and that cost counts wherever the call falls inside a
    // timed span.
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
    // Stands in for the send boundary: it starts no task and only records that the decision
    // arrived.
    ports.handlePromptDecision = [this](const PromptPreviewDecision&, const PromptTurnContext&, const TurnReference&,
                                        const std::optional<PromptInteractionSnapshot>&,
                                        const std::optional<PromptDraft>&, const VoiceTaskProviderAuthority&) {
      taskStarted = true;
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
  // Allocated once outside the loop, so no sample pays for the image's memory.
  QImage frame(380, 256, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    road.presentation->presentPromptDraftReady(road.draft(), {}, false, std::nullopt);
    // Rendering paints into the image before returning, so the sample includes the drawing without
    // waiting for a paint event.
    road.island.panel()->render(&frame);
    // Nanoseconds become milliseconds: 2,500,000 is stored as 2.5.
    samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    state.PauseTiming();
    road.review.dismissSuperseded();
    // Handles events still queued from this pass while timing is paused, so they do not run inside
    // the next sample.
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  bench::reportDistribution(state, std::move(samples));
}
BENCHMARK(BM_ProposalToReviewVisible)->Unit(benchmark::kMillisecond)->Iterations(200);

// Send pressed → the decision at the send boundary (gate, screen-context check, authority and snapshot lookup).
void BM_SendToSendBoundary(benchmark::State& state) {
  ReviewRoad road;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    road.presentation->presentPromptDraftReady(road.draft(), {}, false, std::nullopt);
    // Cleared after presenting and before the click; a true left from the previous pass would hide
    // a click that reached nothing.
    road.taskStarted = false;
    state.ResumeTiming();
    QElapsedTimer timer;
    timer.start();
    // The click's directly connected handlers run before this returns, and a disabled button
    // ignores it, leaving the flag false for the check below.
    road.review.sendButton()->performClick();
    samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    if (!road.taskStarted) state.SkipWithError("Send did not reach the send boundary");
  }
  bench::reportDistribution(state, std::move(samples));
}
BENCHMARK(BM_SendToSendBoundary)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
