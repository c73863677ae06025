// A finished voice turn's outcome on its way to a surface: the identity check, the sealed write into the captured
// target through the insertion port and the lane, and every fallback to the result slip with its sentence.

#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "outcome/OutcomeTestSupport.hpp"
#include "outcome/SealedWriteArtifactProjection.hpp"
#include "outcome/UnifiedResultSlipProjection.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response_delivery/DeliveryFixtures.hpp"

namespace roridud {
namespace {

using ProjectedInsertion = TurnLedger::InsertionState;

// Generation 7 recurs below: a control receipt must carry it to be exact, and the response id ends
// in it. The id's letters are upper case here and lower case in the response id.
const TurnReference projectedTurn{*Uuid::parse("4545A0A0-1111-4222-8333-444455556666"), 7, TurnMode::dictate};
const std::string spokenText = "明天下午三点开会";

// Fields from two calls differ in the element alone, so 91 against 92 means that focus moved to
// another field of the same application.
TargetFingerprint editorField(std::int64_t element = 91) {
  TargetFingerprint target;
  target.pid = 5151;
  target.bundleID = "/usr/bin/editor";
  target.role = "AXTextField";
  target.elementHash = element;
  target.selectionLocation = 0;
  target.selectionLength = 0;
  return target;
}

// The injector behind the lane: what it was asked to write.
class WrittenTexts final : public AnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date, TextDeliveryTransactionContext&,
                                      bool) override {
    written.push_back(text);
    // Reports success each time, so when a test finds nothing written, the refusal came from a
    // step before the injector.
    return {TextInjectorResult::sent, std::nullopt, AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable, {}};
  }
  std::vector<std::string> written;
};

// The projection as the application composes it, over recording doubles of the application and the slip, the real
// delivery coordinator and insertion port, and a lane with a recording injector.
struct ProjectionRig {
  // Starts the turn and ties the coordinator's ports to the real insertion port. The callbacks
  // capture this, so a rig has to stay where it was built and must not be copied or moved.
  explicit ProjectionRig(std::optional<TargetFingerprint> target = editorField()) {
    host.startTurn(projectedTurn, target, testing::finalResultOf(projectedTurn, spokenText));
    ports->onInsertion = [this](const AuthorizedTextInsertionProjection& p) { writes.projectAuthorizedInsertion(p); };
    // The receipt is read when the port is called, which lets a test withdraw retention after the
    // rig is built.
    ports->onRetention = [this](const SealedRetentionProjection&) { return receipt; };
  }

  // Uses the permit the host holds at the time of the call, the normal case. The overload below
  // takes the permit separately, so a test can send one that is missing or out of date.
  void project(VoiceTurnTerminalOutcome outcome) { project(std::move(outcome), host.permit); }
  void project(VoiceTurnTerminalOutcome outcome, std::optional<PrivacyEffectPermit> permit) {
    projection.projectUnifiedVoiceTurnOutcome(
        {std::move(outcome), testing::finalResultOf(projectedTurn, spokenText), projectedTurn, permit});
    drain();
  }
  void drain() {
    // Both executors run on each pass, and the loop stops after a pass with no work, because the
    // projection, the lane and their answers post to one another.
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
  }
  // Asking for the target reads the host's write token, so the turn must have one. The slip branch
  // never touches it.
  [[nodiscard]] VoiceTurnTerminalOutcome write(const std::string& text, bool intoTarget) const {
    return VoiceTurnTerminalOutcome::writeArtifact(
        {text, intoTarget ? VoiceTurnWriteSurface::validatedTarget(*host.writeToken) : VoiceTurnWriteSurface::resultSlip(),
         VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt});
  }
  // Compares whole lines, so a changed word or an added suffix counts as not logged.
  [[nodiscard]] bool logged(std::string_view line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // Gives the last text presented, even if the slip was revoked later. A result that could not be
  // kept therefore still shows its words here, and the revocation has to be looked for in slipLog.
  [[nodiscard]] std::string slipText() const {
    return slip->presented.empty() ? "(none)" : slip->presented.back().envelope.canonicalText();
  }

  // Declared in the order of use: the slip and ports before the coordinator, the log function
  // before those that receive it, and the two narrower projections before the one that routes
  // outcomes to them. Moving a member above something it is given would hand over an object that
  // does not exist yet.
  testing::RecordingOutcomeHost host;
  std::shared_ptr<ResponseModeStore> store =
      std::make_shared<ResponseModeStore>(std::make_shared<testing::MemoryModePersistence>());
  ManualClock clock{Date{800'000'000.0}};
  ManualExecutor queue;
  ManualExecutor main;
  std::shared_ptr<WrittenTexts> injector = std::make_shared<WrittenTexts>();
  TextDeliveryControlLane lane{injector, std::make_shared<InProcessPasteboardSnapshotCapturer>(), queue, main, clock,
                               [] { return false; }, nullptr};
  std::vector<std::string> slipLog;
  std::shared_ptr<testing::RecordingResultSlip> slip = std::make_shared<testing::RecordingResultSlip>(slipLog);
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  ResponseRetentionReceipt receipt = ResponseRetentionReceipt::retained;
  // Lets a delivery through while the store is still at the generation it was made for, asked anew
  // at each check.
  ResponseDeliveryCoordinator coordinator{slip, ports, [this](std::uint64_t g) { return store->snapshot().generation == g; }};
  RecentDeliveryLog recent;
  std::vector<std::string> logs;
  std::function<void(std::string_view)> log = [this](std::string_view line) { logs.emplace_back(line); };
  AuthorizedWriteDelivery writes{{host, host.fence, store, [this]() -> TextDeliveryControlLane& { return lane; }, *slip,
                                  recent, main, clock, log}};
  UnifiedResultSlipProjection slipProjection{{host, store, coordinator, {}, clock, {}, log}};
  SealedWriteArtifactProjection sealed{{host, host.fence, store, coordinator, writes, slipProjection, {}, clock, log}};
  VoiceTurnOutcomeProjection projection{{host, host.fence, slipProjection, sealed, main, log}};
};

TEST(OutcomeProjectionTest, ADictatedWriteForTheHeldTargetLandsOnceAndSettlesDelivered) {
  ProjectionRig rig;
  std::optional<ProjectedInsertion> atSettlement;
  // Reads the ledger without a null check, so the ledger must still hold the turn when it is
  // settled.
  rig.host.onSettle = [&] { atSettlement = rig.host.ledger.current()->insertion; };
  rig.project(rig.write(spokenText, true));

  EXPECT_EQ(rig.injector->written, std::vector<std::string>{spokenText});
  EXPECT_EQ(atSettlement, ProjectedInsertion::inserted);
  EXPECT_TRUE(rig.host.did("settle delivered"));
  EXPECT_FALSE(rig.writes.pendingSealedWriteInsertion) << "the insertion port took the sealed write";
  // The index below is size minus two on an unsigned number. With fewer than two states it would
  // wrap around, so the test stops here first.
  ASSERT_GE(rig.host.states.size(), 2u);
  // The announcement comes directly before the final idle state, so no other status appeared
  // between them.
  EXPECT_EQ(rig.host.states[rig.host.states.size() - 2],
            std::pair(AppState::processing, std::string("正在复验原输入目标并写入…")));
  EXPECT_EQ(rig.host.lastState(), std::pair(AppState::idle, std::string()));
  EXPECT_TRUE(rig.slip->presented.empty());
}

// Whatever may not be written into the captured target is kept on the slip with the sentence that says why, and
// nothing reaches the lane.
TEST(OutcomeProjectionTest, AWriteThatMayNotReachTheTargetEndsOnTheSlipWithItsSentence) {
  struct Row {
    const char* name;
    // Receives the rig because a case has to change the host before it builds its outcome, and a
    // write for the target needs the token of that rig's turn.
    std::function<VoiceTurnTerminalOutcome(ProjectionRig&)> outcome;
    std::string slipText;
    std::pair<AppState, std::string> state;
    const char* settlement;
  };
  const auto focusMoved = [](ProjectionRig& rig) {
    // The turn captured element 91 and the focus is now on 92. The token is untouched, so the
    // fresh look at the target is what refuses the write.
    rig.host.focused = editorField(92);
    return rig.write(spokenText, true);
  };
  const auto olderEpochToken = [](ProjectionRig& rig) {
    auto token = *rig.host.writeToken;
    // Changed in the host before write() copies it, so the outcome and the host carry the same
    // token and its age is the remaining objection.
    token.privacyEpoch -= 1;
    rig.host.writeToken = token;
    return rig.write(spokenText, true);
  };
  const auto unproven = [](ProjectionRig&) {
    // The generated text must not surface. The row expects the spoken words on the slip, which
    // shows that the original request replaced it.
    return VoiceTurnTerminalOutcome::writeArtifact({"Agent 写的回复", VoiceTurnWriteSurface::resultSlip(),
                                                    VoiceTurnWriteMutationSource::generatedArtifact, std::nullopt});
  };
  const auto unkept = [](ProjectionRig& rig) {
    rig.receipt = ResponseRetentionReceipt::unavailable;
    return rig.write(spokenText, false);
  };
  const auto editorStopped = [](ProjectionRig& rig) {
    // No focused field together with an unanswered reading means the application stayed silent.
    // The user is told that, and not that the permission changed as when the focus really moved.
    rig.host.focused.reset();
    rig.host.unanswered = true;
    return rig.write(spokenText, true);
  };
  const std::vector<Row> rows{
      {"focus moved", focusMoved, spokenText, {AppState::idle, "原输入目标权限已变化；结果保留在 Roridud"}, "settle delivered"},
      {"the editor did not answer", editorStopped, spokenText,
       {AppState::idle, "原输入目标没有响应；结果保留在 Roridud"}, "settle delivered"},
      {"token of an older epoch", olderEpochToken, spokenText,
       {AppState::idle, "原输入目标权限已变化；结果保留在 Roridud"}, "settle delivered"},
      {"slip asked", [](ProjectionRig& rig) { return rig.write(spokenText, false); }, spokenText,
       {AppState::idle, "结果需要你确认目标后再粘贴"}, "settle delivered"},
      {"only white space", [](ProjectionRig& rig) { return rig.write(" \n ", true); }, spokenText,
       {AppState::idle, "本轮写入产物为空；原始转写已保留"}, "settle delivered"},
      {"generated without proof", unproven, spokenText,
       {AppState::idle, "生成结果终态回执未通过复验；已丢弃生成正文并保留原始请求"}, "settle delivered"},
      {"not kept", unkept, spokenText, {AppState::error, "最近结果暂不可用；本轮未显示内容"}, "settle aborted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProjectionRig rig;
    // The outcome is built as an argument, so its changes to the host and the receipt are made
    // before the projection starts.
    rig.project(row.outcome(rig));
    EXPECT_TRUE(rig.injector->written.empty());
    EXPECT_FALSE(rig.writes.pendingSealedWriteInsertion);
    EXPECT_EQ(rig.slipText(), row.slipText);
    EXPECT_EQ(rig.host.lastState(), row.state);
    EXPECT_TRUE(rig.host.did(row.settlement));
    // Counts settlements of either kind, so a turn settled first as delivered and then as aborted
    // would fail although the expected event is there.
    EXPECT_EQ(std::count_if(rig.host.events.begin(), rig.host.events.end(),
                            [](const std::string& e) { return e.starts_with("settle"); }),
              1);
    // An answer that could not be kept is taken off the slip again.
    EXPECT_EQ(std::any_of(rig.slipLog.begin(), rig.slipLog.end(),
                          [](const std::string& e) { return e.starts_with("slip revoke "); }),
              std::string_view(row.settlement) == "settle aborted");
    if (!rig.slip->presented.empty()) {
      // The id is built from the turn, "artifact-" then the lower case id then "-7", so the same
      // turn gives the same response id each time.
      EXPECT_EQ(rig.slip->presented.back().envelope.responseID(), "artifact-4545a0a0-1111-4222-8333-444455556666-7");
    }
  }
}

// The target's reading is answered later, off the main thread: until then nothing is written or settled; a turn
// that moved on meanwhile (a new press settled it) gets nothing when the reading comes back.
TEST(OutcomeProjectionTest, TheWriteWaitsForTheTargetsReadingAndRechecksTheTurnWhenItComes) {
  {
    ProjectionRig rig;
    // The host keeps the reading instead of answering, and the drain inside project() then ends
    // with the write still waiting.
    rig.host.holdReads = true;
    rig.project(rig.write(spokenText, true));
    EXPECT_TRUE(rig.injector->written.empty());
    // The message is evaluated only if the check fails, when there is a first event to print.
    EXPECT_TRUE(rig.host.events.empty()) << rig.host.events.front();
    ASSERT_EQ(rig.host.heldReads.size(), 1u);
    rig.host.answerHeldReads();
    rig.drain();
    EXPECT_EQ(rig.injector->written, std::vector<std::string>{spokenText});
    EXPECT_TRUE(rig.host.did("settle delivered"));
  }
  ProjectionRig rig;
  rig.host.holdReads = true;
  rig.project(rig.write(spokenText, true));
  // Settles the turn while its reading is still out. The answer that follows comes from the target
  // the write wanted, so only the second look at the turn can stop it.
  ASSERT_TRUE(rig.host.settleSessionTurn(projectedTurn, testing::RecordingOutcomeHost::SettlementOutcome::aborted));
  rig.host.answerHeldReads();
  rig.drain();
  EXPECT_TRUE(rig.injector->written.empty());
  EXPECT_TRUE(rig.slip->presented.empty());
  // The late reading ends in a log line alone. The slip stays empty too, because the words belong
  // to a turn that is already closed.
  EXPECT_TRUE(rig.logged("写入投射中止：write_pending_missing → 未写入目标，也未保留结果"));
}

// The quit comes while the target's reading is out (a stopped accessibility bus): the words go to the slip and
// the recent results as a write the target did not answer, once; the reading's late return then finds nothing.
// A privacy boundary that came first keeps nothing.
TEST(OutcomeProjectionTest, AQuitKeepsAWriteStillWaitingForItsTargetUnlessPrivacyForbids) {
  struct Row {
    const char* name;
    std::function<void(ProjectionRig&)> beforeTheQuit;
    std::string slipText;
    const char* settlement;
  };
  const std::vector<Row> rows{
      {"waiting", [](ProjectionRig&) {}, spokenText, "settle delivered"},
      {"a privacy boundary came first", [](ProjectionRig& rig) { rig.host.fence->revoke(); }, "(none)", "settle aborted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProjectionRig rig;
    rig.host.holdReads = true;
    rig.project(rig.write(spokenText, true));
    row.beforeTheQuit(rig);
    // True in both rows, even in the one that keeps nothing: the answer says that a waiting write
    // was dealt with, not that its text was retained. The second call returns false because the
    // first took the write.
    EXPECT_TRUE(rig.sealed.keepWritesAwaitingTheirTarget());
    EXPECT_FALSE(rig.sealed.keepWritesAwaitingTheirTarget()) << "kept twice";
    // The reading comes back after the quit was handled. It must find no write left, or the text
    // would land in the target as well as on the slip.
    rig.host.answerHeldReads();
    rig.drain();
    EXPECT_TRUE(rig.injector->written.empty());
    EXPECT_EQ(rig.slipText(), row.slipText);
    EXPECT_TRUE(rig.host.did(row.settlement));
    EXPECT_EQ(std::count_if(rig.host.events.begin(), rig.host.events.end(),
                            [](const std::string& e) { return e.starts_with("settle"); }),
              1);
  }
}

// A stale outcome reaches no surface. While its own turn is still the active one it is settled aborted (nothing
// else would), so the next dictation is not refused; a newer turn that took over is left alone.
TEST(OutcomeProjectionTest, AStaleOutcomeReachesNoSurfaceAndLeavesNoTurnUnsettled) {
  struct Row {
    const char* reason;
    // Puts the rig into the stale condition and returns the permit that the outcome is to carry.
    std::function<std::optional<PrivacyEffectPermit>(ProjectionRig&)> arrange;
    std::optional<const char*> settlement;
  };
  // The same id with generation 8. A turn is identified by both parts, so this counts as a
  // different turn.
  const TurnReference newer{projectedTurn.id, projectedTurn.generation + 1, TurnMode::dictate};
  const std::vector<Row> rows{
      {"privacy_permit_absent", [](ProjectionRig&) { return std::nullopt; }, "settle aborted"},
      {"privacy_permit_replaced",
       [](ProjectionRig& rig) {
         // The permit is copied before the fence moves, and the host then gets the new one. The
         // outcome arrives with a permit that was valid once but is no longer the host's.
         const auto permit = rig.host.permit;
         rig.host.fence->revoke();
         rig.host.fence->resume();
         rig.host.permit = rig.host.fence->currentPermit();
         return permit;
       },
       "settle aborted"},
      {"session_turn_settled_before_projection",
       [](ProjectionRig& rig) {
         rig.host.active.reset();
         return rig.host.permit;
       },
       std::nullopt},
      {"session_turn_replaced_before_projection",
       [&](ProjectionRig& rig) {
         rig.host.active = newer;
         return rig.host.permit;
       },
       std::nullopt},
      {"pending_dictation_lost_before_projection",
       [](ProjectionRig& rig) {
         rig.host.pending.reset();
         return rig.host.permit;
       },
       "settle aborted"},
      {"privacy_permit_rejected_before_projection",
       [](ProjectionRig& rig) {
         // Permit, turn and pending dictation all match here. The host's block alone rejects the
         // outcome, so this reaches the last of the identity checks.
         rig.host.captureBlocked = true;
         return rig.host.permit;
       },
       "settle aborted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    ProjectionRig rig;
    // The two arguments may be evaluated in either order. That is harmless because write() reads
    // the host's write token and no row changes it.
    rig.project(rig.write(spokenText, true), row.arrange(rig));
    EXPECT_TRUE(rig.logged("本轮结果未能投射：" + std::string(row.reason) + " → 未写入目标，也未播报"));
    EXPECT_TRUE(rig.injector->written.empty());
    EXPECT_TRUE(rig.slip->presented.empty());
    EXPECT_TRUE(rig.host.states.empty()) << "no status line";
    if (row.settlement) {
      // Compares the whole event list, so any other host call on the way, such as a discard or a
      // timer, would fail as well.
      EXPECT_EQ(rig.host.events, std::vector<std::string>{*row.settlement});
    } else {
      EXPECT_TRUE(rig.host.events.empty()) << "no turn settled";
    }
  }
}

// Outcomes that carry nothing to write. The spoken words go to the slip unless there is an answer
// to show in their place, and a cancelled turn keeps neither.
TEST(OutcomeProjectionTest, EveryOtherOutcomeKeepsTheWordsOnTheSlipOrClosesTheTurn) {
  VoiceTurnResponse answer;
  answer.canonicalText = "会议改到周五。";
  struct Row {
    const char* name;
    VoiceTurnTerminalOutcome outcome;
    std::string slipText;
    std::pair<AppState, std::string> state;
  };
  const std::vector<Row> rows{
      {"failed", VoiceTurnTerminalOutcome::failed("agent_loop_round_failed"), spokenText,
       {AppState::idle, "本轮未获得安全执行计划；文字已保留"}},
      {"voice unavailable", VoiceTurnTerminalOutcome::failed("host_control_voice_unavailable"), spokenText,
       {AppState::idle, "所选声音当前不可用；未播放，也没有换用其他声音；上一条回答仍可从“最近结果”打开"}},
      {"session transition", {VoiceTurnSessionTransition{}}, spokenText,
       {AppState::idle, "会话指令未通过当前精确会话身份；未执行"}},
      {"task without a bound proposal", {VoiceTurnTaskReview{{}, spokenText}}, spokenText,
       {AppState::idle, "任务 proposal 身份无效；原始文字已保留"}},
      {"answer", {answer}, answer.canonicalText, {AppState::idle, "本轮结果已保留到“最近结果”，未写入目标"}},
      {"cancelled", VoiceTurnTerminalOutcome::cancelled(), "(none)", {AppState::error, "本轮已取消，未写入目标"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProjectionRig rig;
    rig.project(row.outcome);
    EXPECT_EQ(rig.slipText(), row.slipText);
    EXPECT_EQ(rig.host.lastState(), row.state);
    // The settlement follows from the slip: words that can be seen count as delivered, and the
    // cancelled row, which shows none, is aborted.
    EXPECT_TRUE(rig.host.did(row.slipText == "(none)" ? "settle aborted" : "settle delivered"));
    EXPECT_TRUE(rig.injector->written.empty());
  }
}

TEST(OutcomeProjectionTest, AnAppliedControlIsConfirmedAndAnUncertainOneContainedAndNeverRetried) {
  const HostControlProposal stop("speech.stop", std::nullopt);
  {
    ProjectionRig rig;
    std::optional<TurnLedger::InsertionState> atSettlement;
    rig.host.onSettle = [&] {
      // The ledger may have no current turn at this point, and then the value stays empty and the
      // comparison below fails instead of crashing.
      if (const auto& current = rig.host.ledger.current()) atSettlement = current->insertion;
    };
    // The receipt names generation 7, the same as the turn, and says applied. With both true the
    // control is confirmed by a status line and needs no slip.
    rig.project({VoiceTurnTerminalOutcome::ControlApplied(std::make_shared<const HostControlReceipt>(HostControlReceipt{
        stop, 7, true, "control-0123456789abcdef0123456789abcdef", std::nullopt, std::nullopt, std::nullopt}))});
    EXPECT_EQ(rig.host.lastState(), (std::pair{AppState::idle, std::string("本地控制已执行")}));
    EXPECT_TRUE(rig.host.did("settle delivered"));
    EXPECT_EQ(rig.slipText(), "(none)");
    EXPECT_EQ(atSettlement, TurnLedger::InsertionState::cancelled) << "the ledger's turn is cancelled first";
  }
  ProjectionRig rig;
  std::vector<std::string> contained;
  // Installed before projecting, because the projection calls it while it handles the uncertain
  // receipt.
  rig.projection.setHostControlContainment(
      [&](const HostControlProposal& proposal, std::uint64_t generation, const TurnReference& turn, PrivacyEffectPermit) {
        contained.push_back(proposal.kind() + " " + std::to_string(generation) + " " + turn.idString());
      });
  rig.project({VoiceTurnTerminalOutcome::ControlUncertain(std::make_shared<const HostControlUncertainReceipt>(
      HostControlUncertainReceipt{stop, 7, "host-control-0", HostControlUncertaintyReason::deadlineExceeded,
                                  "host_control_deadline_exceeded", std::nullopt, std::nullopt}))});
  // Comparing the whole list shows that containment ran exactly once, for this proposal and this
  // turn.
  EXPECT_EQ(contained, std::vector<std::string>{"speech.stop 7 " + projectedTurn.idString()});
  EXPECT_TRUE(rig.logged(
      "本地控制结果不确定；禁止自动重试 operation=host-control-0 reason=deadline_exceeded code=host_control_deadline_exceeded"))
      << ::testing::PrintToString(rig.logs);
  EXPECT_EQ(rig.slipText(), spokenText);
  EXPECT_EQ(rig.host.lastState(),
            (std::pair{AppState::idle, std::string("本地控制可能已执行但未取得精确回执；请先检查当前状态，Roridud 不会自动重试")}));
}

// An applied control's receipt must be this turn's and say applied: otherwise the words go to the slip. An exact one
// is confirmed by its kind; a voice choice by the chosen voice's own sentence, or, without one, by the sentence that
// its rendering cannot be confirmed.
TEST(OutcomeProjectionTest, AnAppliedControlIsTakenOnlyWithAnExactReceiptAndConfirmedByItsKind) {
  struct Row {
    HostControlProposal proposal;
    std::uint64_t generation;
    bool applied;
    // The value the control settled on, if it reported one. A voice choice can take its profile
    // from here when the proposal names none, as the toggle row does.
    std::optional<std::string> resolved;
    std::string slipText;
    std::string detail;
  };
  const std::string voiceUnconfirmed = "声音偏好已保存；渲染器状态无法确认，回答将保留为文字";
  // The first two rows break one condition each: generation 8 is not the turn's 7, and the second
  // receipt has the right generation but was not applied. Both leave the spoken words on the slip.
  // The others are exact and differ in the sentence chosen for their kind.
  const Row rows[] = {
      {HostControlProposal("speech.stop", std::nullopt), 8, true, std::nullopt, spokenText, "本地控制未取得精确提交凭据"},
      {HostControlProposal("speech.stop", std::nullopt), 7, false, std::nullopt, spokenText, "本地控制未取得精确提交凭据"},
      {HostControlProposal("last_response.speak", std::nullopt), 7, true, std::nullopt, "(none)",
       "上一条回答已按指定声音完整重读"},
      {HostControlProposal("last_response.stop_and_show", std::nullopt), 7, true, std::nullopt, "(none)",
       "播报已停止；上一条完整回答已显示"},
      {HostControlProposal("voice_profile.query", std::nullopt), 7, true, std::nullopt, "(none)", "声音可用状态已显示"},
      {HostControlProposal("response_mode.set", "silent"), 7, true, "silent", "(none)", "本地控制已执行"},
      {HostControlProposal("voice_profile.select", "male.primary"), 7, true, std::nullopt, "(none)", "男声 owner"},
      {HostControlProposal("voice_profile.session_select", "male.primary"), 7, true, "male.primary", "(none)",
       "男声 session"},
      {HostControlProposal("voice_profile.toggle", std::nullopt), 7, true, "robot", "(none)", voiceUnconfirmed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.proposal.kind() + " " + std::to_string(row.generation));
    ProjectionRig rig;
    // Knows a single profile. The select row reports no resolved value, so "male.primary" comes
    // from the proposal and gives "男声 owner", and the session row gives "男声 session". The toggle
    // resolves to "robot", gets no sentence and falls back to the unconfirmed one.
    rig.projection.setVoiceSelectionDetail([](std::string_view profile, bool session) -> std::optional<std::string> {
      if (profile != "male.primary") return std::nullopt;
      return std::string("男声 ") + (session ? "session" : "owner");
    });
    rig.project({VoiceTurnTerminalOutcome::ControlApplied(std::make_shared<const HostControlReceipt>(
        HostControlReceipt{row.proposal, row.generation, row.applied, "control-0123456789abcdef0123456789abcdef",
                           row.resolved, std::nullopt, std::nullopt}))});
    EXPECT_EQ(rig.slipText(), row.slipText);
    EXPECT_EQ(rig.host.lastState(), (std::pair{AppState::idle, row.detail}));
    // Settled as delivered for the rejected receipts too, since their words are on the slip.
    EXPECT_TRUE(rig.host.did("settle delivered"));
  }
}

TEST(OutcomeProjectionTest, ACancelledTurnGoesBackToIdleThreeSecondsLater) {
  ProjectionRig rig;
  rig.project(VoiceTurnTerminalOutcome::cancelled());
  EXPECT_TRUE(rig.logged("统一 VoiceTurn 取消关闭：未写入目标，也未保留结果"));
  EXPECT_TRUE(rig.host.did("idle after 3 s"));
  // The return to idle is recorded by the host as a request, so no time has to pass. The full list
  // also fixes the order: it is asked for before the turn is settled.
  EXPECT_EQ(rig.host.events, (std::vector<std::string>{"idle after 3 s", "settle aborted"}));
}

TEST(OutcomeProjectionTest, OnlyTheNewerOfTwoAnswersInARowIsProjected) {
  ProjectionRig rig;
  VoiceTurnResponse first;
  first.canonicalText = "第一个回答";
  VoiceTurnResponse second;
  second.canonicalText = "第二个回答";
  // Both answers share the turn, transcript and permit, so nothing but their order decides which
  // one is shown.
  const auto result = [&](VoiceTurnResponse response) {
    return UnifiedVoiceTurnResult{{std::move(response)}, testing::finalResultOf(projectedTurn, spokenText),
                                  projectedTurn, rig.host.permit};
  };
  // Called directly, since the rig's project() drains after each outcome and the first answer
  // would be shown before the second arrived. Here both are waiting when the executors run.
  rig.projection.projectUnifiedVoiceTurnOutcome(result(first));
  rig.projection.projectUnifiedVoiceTurnOutcome(result(second));
  rig.drain();
  ASSERT_EQ(rig.slip->presented.size(), 1u);
  EXPECT_EQ(rig.slipText(), "第二个回答");
}

// The slip's own refusals: a blank text aborts without sealing, and tells the user only while the turn is theirs.
TEST(OutcomeProjectionTest, ABlankSlipAbortsAndSpeaksOnlyForTheActiveTurn) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active);
    ProjectionRig rig;
    // A newer generation holds the session, so a status line about this older turn would overwrite
    // the newer one's.
    if (!active) rig.host.active = TurnReference{projectedTurn.id, projectedTurn.generation + 1, TurnMode::dictate};
    // Goes straight to the slip projection and needs no drain, as the refusal is complete when the
    // call returns. The detail passed in must not appear: the active turn gets the sentence about
    // having heard nothing.
    rig.slipProjection.projectUnifiedResultSlip(" \n", testing::finalResultOf(projectedTurn, " \n"), projectedTurn,
                                                "不会显示");
    EXPECT_TRUE(rig.logged("Result Slip 中止：slip_text_empty → 没有可保留的内容"));
    EXPECT_TRUE(rig.slip->presented.empty());
    // The states are empty exactly when the turn is not active. The log line above is required in
    // both cases.
    EXPECT_EQ(rig.host.states.empty(), !active);
    if (active) {
      EXPECT_EQ(rig.host.lastState(), std::pair(AppState::error, std::string("没有听到可保留的内容，请重试")));
      EXPECT_TRUE(rig.host.did("settle aborted"));
    }
  }
}

}  // namespace
}  // namespace roridud
