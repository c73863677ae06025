#include <QApplication>
#include <QElapsedTimer>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../island/IslandOutputs.hpp"
#include "../island_view/IslandViewFixtures.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Promise.hpp"
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"

namespace roridud {
namespace {

using island_test::OutputMaker;
using island_view_test::offscreenApp;

// The runtime as the coordinator sees it, with its records, its verdicts and its effects in the test's hands.
class RuntimeDouble final : public AgentIslandRuntime {
 public:
  struct Effect {
    AgentIslandAction action;
    std::shared_ptr<ProviderEffectAuthorization> authorization;
  };

  Uuid observeOutputs(Observer observer) override {
    observer_ = std::move(observer);
    ++observed;
    return observerID;
  }
  void removeOutputObserver(const Uuid& id) override {
    EXPECT_EQ(id, observerID);
    ++removed;
    observer_ = nullptr;
  }
  std::optional<Date> interactionActionableUntil(const PendingInteractionAuthority&) override {
    ++askings;
    if (!actionable) return std::nullopt;
    return actionableUntil;
  }
  Uuid observeInteractionChanges(ChangeObserver observer) override {
    changeObserver_ = std::move(observer);
    return changeObserverID;
  }
  void removeInteractionChangeObserver(const Uuid& id) override {
    EXPECT_EQ(id, changeObserverID);
    changeObserver_ = nullptr;
  }
  PendingInteractionRecord pendingInteraction(const InteractionID& id) override {
    ++reads;
    for (const auto& record : records) {
      if (record.id == id) return record;
    }
    throw std::runtime_error("no such record");
  }
  Task<void> answerBound(InteractionID, PendingInteractionAuthority expected, std::string response,
                         std::shared_ptr<ProviderEffectAuthorization> authorization) override {
    if (effectsEnter) {
      authorization->bind(ProviderEffectScope::answer);
      authorization->enterProviderEffect(ProviderEffectKind::answer);
    }
    return effect(AgentIslandAction::answer(std::move(expected), std::move(response)), std::move(authorization));
  }
  Task<void> approveBound(InteractionID, PendingInteractionAuthority expected, std::string digest,
                          std::shared_ptr<ProviderEffectAuthorization> authorization) override {
    EXPECT_EQ(digest, expected.exactActionDigest);
    if (effectsEnter) {
      authorization->bind(ProviderEffectScope::approve);
      authorization->enterProviderEffect(ProviderEffectKind::approve);
    }
    return effect(AgentIslandAction::approve(std::move(expected)), std::move(authorization));
  }
  Task<void> interrupt(AgentRunID runID) override {
    return effect(AgentIslandAction::cancel(std::move(runID)), nullptr);
  }

  void send(const RuntimeOutput& output) { observer_(output); }
  // Reports a change as the runtime does, on its output queue; nothing once the observer was removed.
  void changed() const {
    if (changeObserver_) changeObserver_();
  }
  // The observer as the runtime takes it for one output, which it may still call after the removal.
  [[nodiscard]] Observer taken() const { return observer_; }
  [[nodiscard]] ChangeObserver takenChange() const { return changeObserver_; }

  Uuid observerID = Uuid::random();
  Uuid changeObserverID = Uuid::random();
  int askings = 0;
  Date actionableUntil = Date::fromSinceReference(1e9);
  int observed = 0;
  int removed = 0;
  int reads = 0;
  bool actionable = true;
  bool effectsFail = false;
  // The effect reaches the provider before it fails (its outcome is then uncertain).
  bool effectsEnter = false;
  std::vector<PendingInteractionRecord> records;
  std::vector<Effect> effects;
  // While set, every effect waits until released.
  bool holding = false;
  void release() {
    holding = false;
    for (auto& promise : held) promise.resolve();
    held.clear();
  }

 private:
  Task<void> effect(AgentIslandAction action, std::shared_ptr<ProviderEffectAuthorization> authorization) {
    effects.push_back({std::move(action), std::move(authorization)});
    std::optional<Promise<void>> gate;
    if (holding) gate = held.emplace_back();
    return finish(std::move(gate), effectsFail);
  }
  static Task<void> finish(std::optional<Promise<void>> gate, bool fail) {
    if (gate) co_await gate->future();
    if (fail) throw std::runtime_error("refused");
  }

  std::vector<Promise<void>> held;
  Observer observer_;
  ChangeObserver changeObserver_;
};

// A record the runtime would keep for `output`'s question or approval, and the output carrying its authority.
struct Asked {
  PendingInteractionRecord record;
  RuntimeOutput output;
};

Asked asked(OutputMaker& outputs, const std::string& run, RuntimeOutputKind kind, Date expiresAt,
            const std::string& request = "1") {
  const bool approval = kind == RuntimeOutputKind::approval;
  RuntimeOutput output =
      outputs.asking(run, kind, approval ? OutputMaker::approvalSchema() : OutputMaker::optionQuestion());
  PendingInteractionRecord record = PendingInteractionRecord::minted(PendingInteractionContent{
      .ownerID = output.ownerID,
      .runID = output.runID,
      .bindingID = output.bindingID,
      .generation = output.generation,
      .providerRequestID = "request-" + request,
      .kind = approval ? ProviderInteractionKind::approval : ProviderInteractionKind::question,
      .providerEventID = "event-" + request,
      .actionClass = approval ? "commandExecution" : "question",
      .operationID = "operation-" + request,
      .interactionSchema = output.interactionSchema,
      .prompt = "Agent asks",
      .state = ProviderInteractionState::acknowledged,
      .expiresAt = expiresAt,
      .createdAt = Date::fromSinceReference(0),
      .updatedAt = Date::fromSinceReference(0)});
  output.interactionAuthority = record.immutableAuthority();
  return {record, output};
}

// A real controller offscreen, the runtime double and the coordinator between them on a manual main executor.
struct World {
  Date now = Date::fromSinceReference(2000);
  std::vector<std::string> logLines;
  ManualExecutor main;
  std::shared_ptr<RuntimeDouble> runtime = std::make_shared<RuntimeDouble>();
  OutputMaker outputs;
  // Each dwell tick of a shown island asks for its screen.
  int screenQuestions = 0;
  AgentIslandController controller{(offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{})), [this] {
                                      auto providers = island_view_test::oneScreenProviders(
                                          [this] { return now; }, QRect(0, 0, 1000, 700), false);
                                      providers.targetScreenProvider = [this, screen = providers.targetScreenProvider] {
                                        ++screenQuestions;
                                        return screen();
                                      };
                                      return providers;
                                    }()};
  std::unique_ptr<AgentIslandRuntimeCoordinator> coordinator = std::make_unique<AgentIslandRuntimeCoordinator>(
      runtime, controller, main,
      AgentIslandRuntimeCoordinator::Dependencies{
          .now = [this] { return now; }, .log = [this](std::string_view line) { logLines.emplace_back(line); }});

  // Shows `output` as the runtime would send it.
  void show(const RuntimeOutput& output) {
    runtime->send(output);
    main.runUntilIdle();
  }
  Asked ask(RuntimeOutputKind kind, double lifetime = 60, const std::string& run = "run-1",
            const std::string& request = "1") {
    Asked value = asked(outputs, run, kind, now.adding(lifetime), request);
    runtime->records.push_back(value.record);
    show(value.output);
    return value;
  }
  // A question answered in the island's own field, which the island shows only while it is answerable.
  Asked askFreely(double lifetime = 60) {
    Asked shown = asked(outputs, "run-1", RuntimeOutputKind::question, now.adding(lifetime));
    shown.output.interactionSchema = OutputMaker::freeQuestion();
    shown.record = PendingInteractionRecord::minted([&] {
      PendingInteractionContent content = shown.record;
      content.interactionSchema = shown.output.interactionSchema;
      return content;
    }());
    shown.output.interactionAuthority = shown.record.immutableAuthority();
    runtime->records.push_back(shown.record);
    show(shown.output);
    return shown;
  }
  [[nodiscard]] bool answerable() const {
    return controller.content() != nullptr && controller.content()->answerField() != nullptr;
  }
  // Runs the Qt event loop, and the main executor, until `done` holds or a generous bound passed.
  template <class Condition>
  bool until(Condition done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 30'000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      main.runUntilIdle();
    }
    return done();
  }
  // Lets at least `count` dwell ticks run.
  bool letTicksRun(int count) {
    const int from = screenQuestions;
    return until([&] { return screenQuestions >= from + count; });
  }
};

TEST(AgentIslandRuntimeCoordinator, OutputsReachTheIslandOnTheMainExecutorUntilStopped) {
  World world;
  EXPECT_EQ(world.runtime->observed, 1);
  world.runtime->send(world.outputs.make("run-1", RuntimeOutputKind::confirming));
  EXPECT_EQ(world.controller.presentation().state, AgentIslandStateKind::hidden) << "not on the runtime's queue";
  world.main.runUntilIdle();
  EXPECT_EQ(world.controller.presentation().state, AgentIslandStateKind::confirming);

  // The controller asks the runtime whether the shown question may be acted on.
  world.runtime->actionable = false;
  world.ask(RuntimeOutputKind::question);
  EXPECT_EQ(world.controller.presentation().state, AgentIslandStateKind::question);
  ASSERT_TRUE(world.controller.interactionActionability);
  EXPECT_FALSE(world.controller.interactionActionability(*world.controller.presentation().interactionTarget));

  // An output already on its way when the coordinator stops is not shown; a second stop changes nothing.
  world.runtime->send(world.outputs.make("run-2", RuntimeOutputKind::started));
  world.coordinator->stop();
  world.coordinator->stop();
  world.main.runUntilIdle();
  EXPECT_EQ(world.runtime->removed, 1);
  EXPECT_TRUE(world.controller.invalidated());
  EXPECT_FALSE(world.controller.onAction);
  EXPECT_FALSE(world.controller.interactionActionability);
  EXPECT_EQ(world.controller.model().orderedRunSummaries().size(), 1U);
}

TEST(AgentIslandRuntimeCoordinator, EachInteractionAndRunHasOneEffectInFlight) {
  World world;
  const Asked question = world.ask(RuntimeOutputKind::question);
  const auto& authority = *question.output.interactionAuthority;
  world.runtime->holding = true;
  world.controller.onAction(AgentIslandAction::answer(authority, "Yes"));
  world.controller.onAction(AgentIslandAction::answer(authority, "Yes"));
  world.controller.onAction(AgentIslandAction::cancel(AgentRunID("run-1")));
  world.controller.onAction(AgentIslandAction::cancel(AgentRunID("run-1")));
  world.main.runUntilIdle();
  ASSERT_EQ(world.runtime->effects.size(), 2U);
  EXPECT_EQ(world.runtime->effects[0].action, AgentIslandAction::answer(authority, "Yes"));
  EXPECT_EQ(world.runtime->effects[1].action, AgentIslandAction::cancel(AgentRunID("run-1")));
  const auto first = world.runtime->effects[0].authorization;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->logicalGeneration(), authority.generation);
  EXPECT_EQ(world.coordinator->actionTaskCount(), 2U);

  world.runtime->release();
  world.main.runUntilIdle();
  EXPECT_EQ(world.coordinator->actionTaskCount(), 0U);
  // Success leaves the authorization to the runtime, which commits it.
  EXPECT_EQ(first->state(), ProviderEffectAuthorizationState::active);
  EXPECT_TRUE(world.logLines.empty());

  // Once finished, the same interaction passes the guard again and is judged by its record, with a new
  // authorization; so does another stop of the run.
  world.controller.onAction(AgentIslandAction::answer(authority, "No"));
  world.controller.onAction(AgentIslandAction::cancel(AgentRunID("run-1")));
  world.main.runUntilIdle();
  ASSERT_EQ(world.runtime->effects.size(), 4U);
  EXPECT_NE(world.runtime->effects[2].authorization, first);
  EXPECT_EQ(world.runtime->reads, 2);

  // A stop the runtime could not confirm is logged and leaves the island as it was.
  world.runtime->effectsFail = true;
  world.controller.onAction(AgentIslandAction::cancel(AgentRunID("run-1")));
  world.main.runUntilIdle();
  EXPECT_EQ(world.logLines, std::vector<std::string>{std::string(AgentIslandRuntimeCoordinator::unconfirmedStopLine)});
  EXPECT_TRUE(world.controller.disabledInteractions().empty());
}

// The island showing a question asks the runtime once and not on every dwell tick: it follows what the runtime
// reports (answered elsewhere, the run asked to stop, a question offered again) and, without any report, the
// question's expiry on the coordinator's clock.
TEST(AgentIslandRuntimeCoordinator, AShownQuestionFollowsTheRuntimesReportsAndItsExpiryWithoutAskingEachTick) {
  World world;
  world.runtime->actionableUntil = world.now.adding(60);
  world.askFreely(60);
  ASSERT_TRUE(world.answerable());
  const int asked = world.runtime->askings;
  EXPECT_GE(asked, 1);
  ASSERT_TRUE(world.letTicksRun(3));
  EXPECT_EQ(world.runtime->askings, asked) << "the dwell ticks asked the runtime";
  EXPECT_TRUE(world.answerable());

  // Answered elsewhere (by voice, say): the runtime says so, the island follows at once and asks no more.
  world.runtime->actionable = false;
  world.runtime->changed();
  EXPECT_TRUE(world.until([&] { return !world.answerable(); }));
  const int afterChange = world.runtime->askings;
  ASSERT_TRUE(world.letTicksRun(3));
  EXPECT_EQ(world.runtime->askings, afterChange);
  EXPECT_FALSE(world.answerable());

  // Offered again (a reply that never reached the provider): the report brings the field back.
  world.runtime->actionable = true;
  world.runtime->changed();
  EXPECT_TRUE(world.until([&] { return world.answerable(); }));

  // Its expiry comes with no report: the next tick asks again, and the runtime's answer stands from then on.
  const int beforeExpiry = world.runtime->askings;
  world.now = world.now.adding(61);
  world.runtime->actionable = false;
  EXPECT_TRUE(world.until([&] { return !world.answerable(); }));
  EXPECT_EQ(world.runtime->askings, beforeExpiry + 1);
  ASSERT_TRUE(world.letTicksRun(3));
  EXPECT_EQ(world.runtime->askings, beforeExpiry + 1);

  // A report the runtime had already taken when the coordinator stopped reaches no main executor.
  const AgentIslandRuntime::ChangeObserver taken = world.runtime->takenChange();
  world.coordinator->stop();
  EXPECT_FALSE(world.runtime->takenChange());
  taken();
  EXPECT_EQ(world.main.pendingCount(), 0U);
}

// An answer typed into the island's field and sent twice before the runtime answers reaches the runtime once,
// with the text the field gave.
TEST(AgentIslandRuntimeCoordinator, AnAnswerTypedOnTheIslandReachesTheRuntimeOnce) {
  World world;
  const Asked shown = world.askFreely();
  AgentIslandAnswerField* field = world.controller.content()->answerField();
  ASSERT_NE(field, nullptr);
  world.runtime->holding = true;
  for (int press = 0; press < 2; ++press) {
    field = world.controller.content()->answerField();
    field->setText("  release ");
    island_view_test::pressKey(field, Qt::Key_Return);
  }
  world.main.runUntilIdle();
  ASSERT_EQ(world.runtime->effects.size(), 1U);
  EXPECT_EQ(world.runtime->effects[0].action, AgentIslandAction::answer(*shown.output.interactionAuthority, "release"));
  world.runtime->release();
  world.main.runUntilIdle();
  EXPECT_TRUE(world.logLines.empty());
}

TEST(AgentIslandRuntimeCoordinator, AnActionItsRecordNoLongerBacksDisablesThatInteractionOnly) {
  struct Case {
    const char* name;
    RuntimeOutputKind shown;
    bool approve;
    std::function<void(World&)> change;
    bool reachesRuntime;
  };
  const auto keep = [](World&) {};
  const Case cases[] = {
      {"record gone", RuntimeOutputKind::question, false,
       [](World& w) { w.runtime->records.clear(); }, false},
      {"record of another request", RuntimeOutputKind::question, false,
       [](World& w) { w.runtime->records.back().providerRequestID = "request-9"; }, false},
      {"already answered", RuntimeOutputKind::question, false,
       [](World& w) { w.runtime->records.back().state = ProviderInteractionState::answered; }, false},
      {"expires this instant", RuntimeOutputKind::question, false,
       [](World& w) { w.runtime->records.back().expiresAt = w.now; }, false},
      {"answer to an approval", RuntimeOutputKind::approval, false, keep, false},
      {"approval of a question", RuntimeOutputKind::question, true, keep, false},
      {"runtime fails after the approval reached the provider", RuntimeOutputKind::approval, true,
       [](World& w) {
         w.runtime->effectsFail = true;
         w.runtime->effectsEnter = true;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const Asked shown = world.ask(c.shown);
    const auto& authority = *shown.output.interactionAuthority;
    c.change(world);
    EXPECT_EQ(world.controller.content()->presentation().interactionTarget, authority);
    world.controller.onAction(c.approve ? AgentIslandAction::approve(authority)
                                        : AgentIslandAction::answer(authority, "Yes"));
    world.main.runUntilIdle();
    EXPECT_EQ(world.runtime->effects.size(), c.reachesRuntime ? 1U : 0U);
    if (c.reachesRuntime) {
      EXPECT_EQ(world.runtime->effects[0].authorization->state(), ProviderEffectAuthorizationState::cancelled);
    }
    EXPECT_TRUE(world.controller.disabledInteractions().contains(authority));
    EXPECT_EQ(world.logLines,
              std::vector<std::string>{std::string(AgentIslandRuntimeCoordinator::refusedInteractionLine)});
    EXPECT_EQ(world.coordinator->actionTaskCount(), 0U);
  }

  // The mark stays while that interaction is shown, even though the runtime calls it actionable again; a later
  // interaction of the same run is enabled.
  World world;
  const Asked first = world.ask(RuntimeOutputKind::question);
  world.runtime->records.clear();
  world.controller.onAction(AgentIslandAction::answer(*first.output.interactionAuthority, "Yes"));
  world.main.runUntilIdle();
  world.show(world.outputs.make("run-1", RuntimeOutputKind::progress, "still asking"));
  EXPECT_TRUE(world.controller.disabledInteractions().contains(*first.output.interactionAuthority));
  world.show(world.outputs.settling(first.output, RuntimeOutputKind::interactionSuperseded));
  const Asked second = world.ask(RuntimeOutputKind::question, 60, "run-1", "2");
  EXPECT_EQ(world.controller.presentation().interactionTarget, second.output.interactionAuthority);
  EXPECT_TRUE(world.controller.disabledInteractions().empty());
  world.controller.onAction(AgentIslandAction::answer(*second.output.interactionAuthority, "No"));
  world.main.runUntilIdle();
  EXPECT_EQ(world.runtime->effects.size(), 1U);
}

// A refusal before anything reached the provider cancels nothing (a cancel would interrupt the run) and leaves
// the question the runtime still holds answerable: a second answer goes through.
TEST(AgentIslandRuntimeCoordinator, ADefiniteRefusalLeavesTheQuestionAnswerable) {
  for (const RuntimeOutputKind kind : {RuntimeOutputKind::question, RuntimeOutputKind::approval}) {
    World world;
    const Asked shown = world.ask(kind);
    const auto& authority = *shown.output.interactionAuthority;
    const auto act = [&] {
      world.controller.onAction(kind == RuntimeOutputKind::approval ? AgentIslandAction::approve(authority)
                                                                    : AgentIslandAction::answer(authority, "Yes"));
      world.main.runUntilIdle();
    };
    world.runtime->effectsFail = true;
    act();
    ASSERT_EQ(world.runtime->effects.size(), 1U);
    EXPECT_EQ(world.runtime->effects[0].authorization->state(), ProviderEffectAuthorizationState::active);
    EXPECT_FALSE(world.controller.disabledInteractions().contains(authority));
    EXPECT_TRUE(world.logLines.empty());
    world.runtime->effectsFail = false;
    act();
    ASSERT_EQ(world.runtime->effects.size(), 2U);
    EXPECT_EQ(world.coordinator->actionTaskCount(), 0U);
  }
}

TEST(AgentIslandRuntimeCoordinator, StoppingOrReleasingLeavesNoEffectBehind) {
  {
    // Launched but not begun when the coordinator stops: the runtime is never called.
    World world;
    const Asked shown = world.ask(RuntimeOutputKind::approval);
    world.controller.onAction(AgentIslandAction::approve(*shown.output.interactionAuthority));
    world.coordinator->stop();
    EXPECT_EQ(world.coordinator->actionTaskCount(), 0U);
    world.main.runUntilIdle();
    EXPECT_TRUE(world.runtime->effects.empty());
    EXPECT_EQ(world.runtime->reads, 0);
  }
  {
    // Released while the runtime fails after the approval reached the provider: the refusal is still logged, and
    // nothing of the coordinator is touched.
    World world;
    const Asked shown = world.ask(RuntimeOutputKind::approval);
    world.runtime->holding = true;
    world.runtime->effectsFail = true;
    world.runtime->effectsEnter = true;
    world.controller.onAction(AgentIslandAction::approve(*shown.output.interactionAuthority));
    world.main.runUntilIdle();
    ASSERT_EQ(world.runtime->effects.size(), 1U);
    world.coordinator->stop();
    world.coordinator.reset();
    world.runtime->release();
    world.main.runUntilIdle();
    EXPECT_EQ(world.logLines,
              std::vector<std::string>{std::string(AgentIslandRuntimeCoordinator::refusedInteractionLine)});
    EXPECT_EQ(world.runtime->effects[0].authorization->state(), ProviderEffectAuthorizationState::cancelled);
    EXPECT_TRUE(world.controller.disabledInteractions().empty());
  }
  {
    // An output the runtime had already taken arrives after the stop: the main executor, which may be gone by
    // then, is not touched.
    World world;
    const Asked shown = world.ask(RuntimeOutputKind::question);
    const AgentIslandRuntime::Observer taken = world.runtime->taken();
    world.coordinator->stop();
    taken(shown.output);
    EXPECT_EQ(world.main.pendingCount(), 0U);
  }
}

}  // namespace
}  // namespace roridud
