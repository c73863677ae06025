/*
 * Takes sealed writes through the insertion port and a real delivery lane to a scripted injector,
 * then checks what each ending leaves in the ledger, the host's events, the status line and the
 * slip. A rig seals a write for one fixed turn, parks its binding on the delivery, projects the
 * matching plan and pumps manual executors until they are idle, so the order of work is
 * repeatable. The ledger is sampled inside the host's settle callback, because the tests care
 * about its state at the moment of settlement. Refusals are arranged by changing the host, the
 * fence or the sealed write between sealing and projecting.
 */
#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "durability/DictationDurabilityHarness.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "outcome/OutcomeTestSupport.hpp"
#include "outcome/DeliveryLaneDoubles.hpp"
#include "response_delivery/DeliveryFixtures.hpp"

namespace roridud {
namespace {

using testing::RecordingOutcomeHost;
using Refusal = DurableDeliveryPreparation::Refusal;
using Insertion = TurnLedger::InsertionState;

// The generation, 3, is part of the identity: it returns as the suffix of the source id that the
// injector is given.
const TurnReference writeTurn{*Uuid::parse("45454545-4545-4545-8545-454545454545"), 3, TurnMode::dictate};

// The injector behind the real lane: reports the scripted result and records what it was asked to write.
class ScriptedInjection final : public AnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
                                      const std::optional<TargetFingerprint>&, Date, TextDeliveryTransactionContext&,
                                      bool) override {
    // Recorded before the hook runs, so a test that changes the clock or the mode from inside the
    // injection still finds the text counted as written.
    written.push_back(text);
    sources.push_back(sourceTurnID.rawValue());
    // Runs in the middle of the injection, after the lane has committed to it and before it has a
    // result. An empty function is skipped.
    if (during) during();
    // The receipt status is the same whatever result is scripted, which is why the log test finds
    // clipboardSnapshotUnavailable next to the check's own words.
    return {result, std::nullopt, AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable, check};
  }
  // A rig that scripts nothing takes the successful path.
  TextInjectorResult result = TextInjectorResult::sent;
  std::string check;
  std::function<void()> during;
  std::vector<std::string> written;
  std::vector<std::string> sources;
};

// One turn with everything a write needs. The constructor bodies start the turn after all members
// exist, so each test begins with a dictation pending and can seal at once.
struct WriteRig {
  explicit WriteRig(std::optional<TargetFingerprint> target = testing::editorTarget()) {
    host.startTurn(writeTurn, std::move(target), testing::finalResultOf(writeTurn, "你好，世界"));
  }
  // Keeps the ledger at the given path, which lets a test choose one where saving has to fail.
  explicit WriteRig(std::filesystem::path ledgerURL) : host(std::move(ledgerURL)) {
    host.startTurn(writeTurn, testing::editorTarget(), testing::finalResultOf(writeTurn, "你好，世界"));
  }

  // Reads the mode generation at the moment of the call, so a mode change made after sealing can
  // be told from the one the write was sealed under.
  testing::SealedWrite seal() { return testing::sealWrite(host, writeTurn, "你好，世界", store->snapshot().generation); }

  // The coordinator recorded the write and the plan reached the insertion port; everything posted then runs.
  void project(const testing::SealedWrite& write) {
    // The binding has to be in place before the plan arrives: the port matches the plan against it
    // and takes it, and a plan that finds none writes nothing.
    delivery.pendingSealedWriteInsertion = write.binding;
    delivery.projectAuthorizedInsertion(write.projection);
    drain();
  }
  void drain() {
    // The sum runs both executors on each pass, where a logical or could skip the second. Work on
    // one may post to the other, so the loop ends only after a pass in which neither ran anything.
    // The order of the two operands is unspecified, so no test may depend on it.
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
  }
  // Empty when the ledger holds no turn, which keeps "no turn" apart from each real insertion
  // state.
  [[nodiscard]] std::optional<Insertion> insertion() const {
    return host.ledger.current() ? std::optional(host.ledger.current()->insertion) : std::nullopt;
  }

  // Members are built from top to bottom, and later ones are handed earlier ones: the store needs
  // its persistence, the lane its injector, executors and clock, and the delivery nearly all of
  // them. Keep the delivery last when adding a member it uses.
  RecordingOutcomeHost host;
  std::shared_ptr<testing::MemoryModePersistence> persistence = std::make_shared<testing::MemoryModePersistence>();
  std::shared_ptr<ResponseModeStore> store = std::make_shared<ResponseModeStore>(persistence);
  // Time stands still unless a test advances it, so a deadline passes only where a test makes it
  // pass.
  ManualClock clock{Date{800'000'000.0}};
  ManualExecutor queue;
  ManualExecutor main;
  std::shared_ptr<ScriptedInjection> injector = std::make_shared<ScriptedInjection>();
  TextDeliveryControlLane lane{injector, std::make_shared<InProcessPasteboardSnapshotCapturer>(), queue, main, clock,
                               [] { return false; }, nullptr};
  std::vector<std::string> slipLog;
  testing::RecordingResultSlip slip{slipLog};
  RecentDeliveryLog recent;
  std::vector<std::string> logs;
  // The lane is supplied through a function and looked up when needed. The log callback copies
  // each line into a string, because a string_view may not outlive the call.
  AuthorizedWriteDelivery delivery{{host, host.fence, store, [this]() -> TextDeliveryControlLane& { return lane; }, slip,
                                    recent, main, clock, [this](std::string_view line) { logs.emplace_back(line); }}};
};

// Each row scripts one injector result and follows it to the end. The ledger separates three
// cases: the text is in the target, it surely is not, or nobody can tell. The last is never
// reported as a plain failure.
TEST(AuthorizedWriteDeliveryTest, EachLaneOutcomeEndsInItsLedgerStateCleanupStatusAndOneSettlement) {
  struct Row {
    TextInjectorResult paste;
    // Whether the text was kept in the recent results. It decides if the status may point the user
    // there: the two deliveryUnverified rows differ in nothing else, and the one without retention
    // has an empty status.
    bool retained;
    Insertion insertion;
    std::vector<std::string> effects;  // in this order among the host's events
    std::pair<AppState, std::string> state;
    // True for targetChanged alone: the text surely did not land and was retained. Ambiguous
    // endings show no slip, snapshotUnavailable has nothing retained here, and the secure input
    // endings purge.
    bool slipShown;
  };
  const std::vector<Row> rows{
      {TextInjectorResult::sent, true, Insertion::inserted, {"prepare", "timing pasted", "clear", "learn", "settle delivered"},
       {AppState::idle, ""}, false},
      {TextInjectorResult::deliveryUnverified, true, Insertion::ambiguous,
       {"prepare", "discard possible_effect_unverified", "timing possible_effect_dropped", "alarm", "settle aborted"},
       {AppState::idle, "未能确认已写入输入框；完整结果可从“最近结果”打开"}, false},
      // Not retained, the words are nowhere to be found: nothing is promised.
      {TextInjectorResult::deliveryUnverified, false, Insertion::ambiguous,
       {"prepare", "discard possible_effect_unverified", "timing possible_effect_dropped", "alarm", "settle aborted"},
       {AppState::idle, ""}, false},
      {TextInjectorResult::targetChanged, true, Insertion::failed, {"prepare", "discard target_changed", "alarm", "settle delivered"},
       {AppState::idle, "没有写入输入框；完整结果可从“最近结果”打开"}, true},
      {TextInjectorResult::snapshotUnavailable, false, Insertion::failed, {"prepare", "discard snapshot_unavailable", "settle aborted"},
       {AppState::error, "最近结果暂不可用；本轮未显示内容"}, false},
      {TextInjectorResult::secureInputActive, true, Insertion::failed, {"prepare", "purge", "timing secure_blocked", "settle aborted"},
       {AppState::error, "密码/安全输入框不自动上屏；结果未复制，恢复数据已清理"}, false},
      {TextInjectorResult::secureInputAfterMutation, true, Insertion::ambiguous,
       {"prepare", "purge", "timing secure_purged_after_ambiguous_mutation", "settle aborted"},
       {AppState::error, "安全输入在写入边界开启；目标是否短暂接收无法确认，结果已清理且不会重试"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.paste));
    WriteRig rig;
    rig.injector->result = row.paste;
    // Stays empty if the turn is never settled, and an empty optional equals no state, so a
    // missing settlement fails the comparison below.
    std::optional<Insertion> atSettlement;
    auto write = rig.seal();
    // Withdrawn after sealing and before projecting, so the write itself is valid and only the
    // retention differs.
    if (!row.retained) write.projection.authority->retentionReceipt = ResponseRetentionReceipt::unavailable;
    const auto events = [&] {
      std::vector<std::string> kept;
      for (const auto& e : rig.host.events) {
        // Keeps the host's events that the row names, in the order they happened. With "prepare"
        // and "clear" expected, a log of "prepare", "x", "clear" passes and "clear", "prepare"
        // fails. An event the row does not name is dropped here and goes unchecked.
        if (std::find(row.effects.begin(), row.effects.end(), e) != row.effects.end()) kept.push_back(e);
      }
      return kept;
    };
    // Must be set before projecting, since settlement happens while the executors are drained.
    rig.host.onSettle = [&] { atSettlement = rig.insertion(); };
    rig.project(write);
    EXPECT_EQ(rig.injector->written, std::vector<std::string>{"你好，世界"}) << "written once, never retried";
    EXPECT_EQ(rig.injector->sources.front(), "dictation_" + writeTurn.idString() + "_3");
    EXPECT_EQ(events(), row.effects);
    EXPECT_EQ(atSettlement, row.insertion);
    EXPECT_EQ(rig.host.lastState(), row.state);
    EXPECT_EQ(rig.slip.presented.size(), row.slipShown ? 1u : 0u);
    // A recent delivery is recorded for a confirmed write and for no other row, the ambiguous ones
    // included.
    EXPECT_EQ(rig.recent.entries().size(), row.paste == TextInjectorResult::sent ? 1u : 0u);
    EXPECT_FALSE(rig.host.pending) << "the pending dictation is gone on every path";
  }
}

// An unverified write says which check did not confirm it, as the injection named it.
TEST(AuthorizedWriteDeliveryTest, AnUnverifiedWriteLogsTheCheckThatDidNotConfirmIt) {
  WriteRig rig;
  rig.injector->result = TextInjectorResult::deliveryUnverified;
  rig.injector->check = "direct write: read-back: caret 3+0, expected 8+0";
  rig.project(rig.seal());
  const auto said = std::find_if(rig.logs.begin(), rig.logs.end(), [](const std::string& line) {
    // Searched as a part of the line, so text around it may change. The expected words join the
    // injector's receipt status and its check, both passed on unaltered.
    return line.find("粘贴事件已发出但目标回读未确认（clipboardSnapshotUnavailable：direct write: read-back: caret 3+0, "
                     "expected 8+0）") != std::string::npos;
  });
  EXPECT_NE(said, rig.logs.end()) << ::testing::PrintToString(rig.logs);
}

// A lane that ran out of time (or paused after doing so twice) never read the clipboard: the user is told that the
// target did not answer in time, not that the clipboard could not be kept.
TEST(AuthorizedWriteDeliveryTest, ALaneOutOfTimeSaysSoAndNotThatTheClipboardCouldNotBeKept) {
  // One rig serves all three turns, because the pause comes from two timeouts in a row on the same
  // lane. A new rig for each turn would never reach the third row.
  WriteRig rig;
  rig.injector->result = TextInjectorResult::snapshotUnavailable;
  // Moves the clock during the injection, so the lane finds its deadline passed when the injector
  // returns. The paused third turn never gets here, so the clock stays put and the pause cannot
  // run out.
  rig.injector->during = [&] { rig.clock.advance(std::chrono::seconds(2)); };
  const std::vector<std::pair<std::string, std::string>> expected{
      {"discard deadline_exceeded", "输入目标未在时限内响应；未发送文本，已保留到最近结果"},
      {"discard deadline_exceeded", "输入目标未在时限内响应；未发送文本，已保留到最近结果"},
      {"discard delivery_paused", "输入目标接连未及时响应，写入暂停片刻；未发送文本，已保留到最近结果"},
  };
  for (const auto& [discard, line] : expected) {
    SCOPED_TRACE(line);
    // The first two rows expect the same event and line. Without clearing, the second turn would
    // pass on what the first one left behind.
    rig.host.events.clear();
    rig.logs.clear();
    // The turn before was settled, so a new one has to be pending before another write can be
    // sealed.
    rig.host.startTurn(writeTurn, testing::editorTarget(), testing::finalResultOf(writeTurn, "你好，世界"));
    rig.project(rig.seal());
    EXPECT_TRUE(rig.host.did(discard));
    EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(), line), rig.logs.end());
    // Checks each logged line, not just the expected one, so a second line that blames the
    // clipboard fails the test too.
    for (const auto& logged : rig.logs) EXPECT_EQ(logged.find("剪贴板"), std::string::npos) << logged;
    EXPECT_EQ(rig.host.lastState(), std::pair(AppState::idle, std::string("没有写入输入框；完整结果可从“最近结果”打开")));
  }
  EXPECT_EQ(rig.injector->written.size(), 2u) << "the paused lane sends nothing";
}

TEST(AuthorizedWriteDeliveryTest, OnlyUnavailableStorageLetsTheTextBeWrittenOnceWithoutTheBracket) {
  struct Row {
    Refusal refusal;
    bool written;
  };
  for (const Row& row : {Row{Refusal::storageUnavailable, true}, Row{Refusal::recordingIncomplete, false},
                         Row{Refusal::unresolvedIntent, false}}) {
    SCOPED_TRACE(static_cast<int>(row.refusal));
    WriteRig rig;
    // The host answers the bracket with this refusal instead of preparing a durable intent.
    rig.host.preparation = {row.refusal};
    std::optional<Insertion> atSettlement;
    rig.host.onSettle = [&] { atSettlement = rig.insertion(); };
    rig.project(rig.seal());
    EXPECT_EQ(rig.injector->written.size(), row.written ? 1u : 0u);
    // Holds for all three rows: the words reached the user either in the target or on the slip,
    // and both count as delivered.
    EXPECT_TRUE(rig.host.did("settle delivered"));
    EXPECT_FALSE(rig.host.did("clear")) << "nothing durable was staged, so nothing is confirmed";
    // Goes through each status shown along the way, since a wrong sentence could appear briefly
    // and be replaced before the last state.
    for (const auto& [state, detail] : rig.host.states) {
      EXPECT_EQ(detail.find("未上屏"), std::string::npos) << detail;
    }
    if (row.written) {
      EXPECT_TRUE(rig.host.did("discard delivery_intent_unavailable_ephemeral_attempt"));
      EXPECT_EQ(atSettlement, Insertion::inserted);
      EXPECT_TRUE(rig.slip.presented.empty());
    } else {
      // The recovery material stays for its own cleanup; the text is on the slip instead.
      EXPECT_EQ(std::count_if(rig.host.events.begin(), rig.host.events.end(),
                              [](const std::string& e) { return e.starts_with("discard"); }),
                0);
      EXPECT_EQ(atSettlement, Insertion::failed);
      EXPECT_EQ(rig.slip.presented.size(), 1u);
    }
  }
}

// A full disk: the ledger cannot mark the write as begun. That mark only guards against a restart writing the
// text again, so with nothing durable that could replay it the text is written once; when a durable intent was
// written all the same, a crash mid-write could write it twice, and the slip holds it instead. Either way the
// status says what happened, and never that a write is still under way.
TEST(AuthorizedWriteDeliveryTest, ALedgerThatCannotBeWrittenStillLetsWhatWasSaidLand) {
  struct Row {
    DurableDeliveryPreparation preparation;
    bool written;
  };
  for (const Row& row : {Row{{Refusal::storageUnavailable}, true}, Row{{}, false}}) {
    SCOPED_TRACE(row.written);
    // /dev/null is a device and not a directory, so no file can be created beneath it. The
    // ledger's save therefore fails whatever rights the test runs with.
    WriteRig rig(std::filesystem::path("/dev/null/turn-ledger.json"));
    // Guards the table itself: a default preparation counts as prepared, and that is the row in
    // which nothing may be written, while storageUnavailable is not prepared and its row is
    // written.
    ASSERT_TRUE(row.preparation.prepared() != row.written);
    rig.host.preparation = row.preparation;
    std::optional<Insertion> atSettlement;
    rig.host.onSettle = [&] { atSettlement = rig.insertion(); };
    rig.project(rig.seal());
    EXPECT_EQ(rig.injector->written.size(), row.written ? 1u : 0u);
    EXPECT_TRUE(rig.host.did("settle delivered"));
    EXPECT_EQ(atSettlement, row.written ? Insertion::inserted : Insertion::failed);
    EXPECT_EQ(rig.slip.presented.size(), row.written ? 0u : 1u);
    if (!row.written) {
      EXPECT_TRUE(rig.host.did("discard turn_ledger_unwritable"));
      EXPECT_EQ(rig.host.lastState(),
                std::pair(AppState::idle, std::string("磁盘空间不足，无法安全记录本次写入；完整结果可从“最近结果”打开")));
    }
  }
}

// A turn the ledger no longer holds ready ends without a write, and the status that announced the write goes
// with it.
TEST(AuthorizedWriteDeliveryTest, AWriteRefusedAtItsBeginningLeavesNoWriteAnnounced) {
  WriteRig rig;
  // Sealed while the turn is still ready. Cancelling the ledger afterwards makes the refusal come
  // from the start of the write and not from sealing.
  auto write = rig.seal();
  rig.host.ledger.cancel();
  // The rig enters at the insertion port, past the step that announces a write, so the
  // announcement is set by hand. Without it there would be no status to take back.
  rig.host.setState(AppState::processing, "正在写入文字…");
  rig.project(write);
  EXPECT_TRUE(rig.injector->written.empty());
  EXPECT_TRUE(rig.host.did("settle aborted"));
  EXPECT_EQ(rig.host.lastState().first, AppState::idle);
}

// The write was announced ("正在复验原输入目标并写入…") and then refused before the lane: the status leaves that line
// whichever way the turn is settled, and says where the text went when it went to the slip.
TEST(AuthorizedWriteDeliveryTest, AWriteRefusedBeforeTheLaneReturnsTheStatusToIdle) {
  struct Row {
    Refusal refusal;
    std::string detail;
  };
  for (const Row& row : {Row{Refusal::recordingIncomplete, "没有写入输入框；完整结果可从“最近结果”打开"},
                         Row{Refusal::unresolvedIntent, "没有写入输入框；完整结果可从“最近结果”打开"},
                         Row{Refusal::superseded, ""}}) {
    SCOPED_TRACE(static_cast<int>(row.refusal));
    WriteRig rig;
    rig.host.preparation = {row.refusal};
    rig.host.setState(AppState::processing, "正在复验原输入目标并写入…");
    rig.project(rig.seal());
    EXPECT_TRUE(rig.injector->written.empty());
    EXPECT_EQ(rig.host.lastState(), (std::pair{AppState::idle, row.detail}));
  }
}

// The bracket's store writes run on the durability writer (run here by hand): the lane gets nothing until the
// intent is durable, and a purge that comes while the answer is on its way back writes nothing and settles.
TEST(AuthorizedWriteDeliveryTest, TheLaneWaitsForTheDurableBracketAndAPurgeMeanwhileWritesNothing) {
  for (const bool purgeMeanwhile : {false, true}) {
    SCOPED_TRACE(purgeMeanwhile);
    testing::TemporaryDirectory folder;
    // No drain of the rig pumps this executor, so project() comes back with the bracket still
    // queued and the test can look at the state in between.
    ManualExecutor writer;
    testing::DurabilityHarness harness(nullptr, nullptr, nullptr, &writer);
    testing::FixedKeyProvider keys;
    SecureLocalStore store(folder.path() / "runtime.sqlite3", keys);
    SecureDictationCheckpointSlotStore slots(OwnerID("owner_write"), store, 12);
    harness.recovery.configureDictationRecovery(slots);
    auto* queue = harness.recovery.dictationRecovery();
    const auto intentHeld = [queue] {
      // The accessor expects its caller to hold the queue's lock, so the guard has to live until
      // the answer has been read.
      std::lock_guard guard(queue->lock());
      return queue->deliveryIntentUnlocked().has_value();
    };
    WriteRig rig;
    rig.host.recovery = &harness.recovery;
    bool intentAtWrite = false;
    // Looks at the store from inside the injection, which proves the order: the intent is already
    // held when the text is written, not merely by the end of the test.
    rig.injector->during = [&] { intentAtWrite = intentHeld(); };
    std::optional<Insertion> atSettlement;
    rig.host.onSettle = [&] { atSettlement = rig.insertion(); };

    rig.project(rig.seal());
    EXPECT_FALSE(queue->hasSegments()) << "the main thread only handed the bracket over";
    EXPECT_TRUE(rig.injector->written.empty());
    EXPECT_TRUE(rig.host.active) << "nothing settles before the bracket's answer";
    // Running the writer makes the intent durable, but its answer still has to travel through a
    // main executor that has not been pumped since.
    ASSERT_GT(writer.runUntilIdle(), 0u);
    EXPECT_TRUE(intentHeld());
    if (purgeMeanwhile) {
      // Placed in exactly that gap: the intent exists and the lane has not been told. Purging
      // before the writer runs, or after the loop below, would test something else.
      EXPECT_TRUE(harness.recovery.purgeDurableDictationRecoveryForSecureInput());
    }
    // The harness has a main executor of its own, so rig.drain() would not be enough. All three
    // are pumped until a full pass finds nothing to run.
    while (harness.main.runUntilIdle() + rig.main.runUntilIdle() + rig.queue.runUntilIdle() > 0) {
    }

    EXPECT_FALSE(rig.host.active) << "settled once";
    EXPECT_FALSE(queue->hasSegments()) << "the bracket was cleared or purged";
    if (purgeMeanwhile) {
      EXPECT_TRUE(rig.injector->written.empty());
      EXPECT_TRUE(rig.host.did("settle aborted"));
      // Failed and not ambiguous, because the lane was never given the text and the target cannot
      // have received it.
      EXPECT_EQ(atSettlement, Insertion::failed);
    } else {
      EXPECT_EQ(rig.injector->written, std::vector<std::string>{"你好，世界"});
      EXPECT_TRUE(intentAtWrite) << "the intent was durable before the target was touched";
      EXPECT_TRUE(rig.host.did("settle delivered"));
      EXPECT_EQ(atSettlement, Insertion::inserted);
    }
  }
}

TEST(AuthorizedWriteDeliveryTest, TheInsertionPortRefusesAWriteWhoseAuthorityMovedAndNeverWrites) {
  struct Row {
    const char* what;
    // Applied between sealing and projecting, so the write was valid when sealed and one thing has
    // moved since.
    std::function<void(WriteRig&, testing::SealedWrite&)> change;
    bool retained;
  };
  const std::vector<Row> rows{
      {"the fence moved to a new epoch", [](WriteRig& rig, testing::SealedWrite&) {
         // Revoking and resuming leaves the fence open again under a new epoch. The write is
         // refused for naming the old epoch, not because the fence is closed.
         rig.host.fence->revoke();
         rig.host.fence->resume();
       }, true},
      {"the same, nothing retained", [](WriteRig& rig, testing::SealedWrite& write) {
         rig.host.fence->revoke();
         rig.host.fence->resume();
         write.projection.authority->retentionReceipt = ResponseRetentionReceipt::unavailable;
       }, false},
      {"the mutation authority names an older epoch", [](WriteRig&, testing::SealedWrite& write) {
         // Made for the same envelope and target digest, so the epoch is the sole difference. It
         // replaces the authority in both the binding and the projection, otherwise the two would
         // disagree and that mismatch could cause the refusal instead.
         auto older = ValidatedTextMutationAuthority::make(write.binding.envelope, write.binding.writeAuthority.targetDigest,
                                                           "privacy-4-open", Date{800'000'000.0});
         write.binding.mutationAuthority = older;
         write.projection.mutationAuthority = older;
       }, true},
      {"the target was captured again since", [](WriteRig& rig, testing::SealedWrite&) {
         // The captured element was 77. Changing the host's pending target leaves the binding with
         // the earlier capture, and the two no longer agree.
         rig.host.pending->target->elementHash = 78;
       }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteRig rig;
    auto write = rig.seal();
    row.change(rig, write);
    rig.project(write);
    EXPECT_TRUE(rig.injector->written.empty());
    // A refused write uses up its binding as well, so the same plan cannot be tried again later.
    EXPECT_FALSE(rig.delivery.pendingSealedWriteInsertion);
    EXPECT_EQ(rig.host.did("settle delivered"), row.retained);
    EXPECT_EQ(rig.host.did("settle aborted"), !row.retained);
    const std::pair<AppState, std::string> expected =
        row.retained ? std::pair{AppState::idle, std::string("写入权限已变化；完整结果可从“最近结果”打开")}
                     : std::pair{AppState::error, std::string("最近结果暂不可用；本轮未显示内容")};
    EXPECT_EQ(rig.host.lastState(), expected);
  }
}

TEST(AuthorizedWriteDeliveryTest, ASecondProjectionOfTheSameWriteFindsNoBindingAndSettlesNothing) {
  WriteRig rig;
  const auto write = rig.seal();
  rig.project(write);
  ASSERT_EQ(rig.injector->written.size(), 1u);
  const auto settlements = rig.host.events.size();
  // Calls the port directly, since project() would park the binding again and make this a second
  // valid write.
  rig.delivery.projectAuthorizedInsertion(write.projection);
  rig.drain();
  EXPECT_EQ(rig.injector->written.size(), 1u);
  EXPECT_EQ(rig.host.events.size(), settlements) << "no settlement, no bracket call";
  EXPECT_EQ(rig.slip.presented.size(), 1u) << "the retained answer is offered instead";
}

TEST(AuthorizedWriteDeliveryTest, AModeChangeDuringTheLaneCancelsTheTurnAfterIt) {
  WriteRig rig;
  // The mode changes after the text was handed to the injector, so the write can no longer be
  // prevented, only its outcome ignored.
  rig.injector->during = [&] { (void)rig.store->set(ResponseMode::silent); };
  std::optional<Insertion> atSettlement;
  rig.host.onSettle = [&] { atSettlement = rig.insertion(); };
  rig.project(rig.seal());
  EXPECT_TRUE(rig.host.did("discard delivery_cancelled_after_lane"));
  EXPECT_FALSE(rig.host.did("timing pasted")) << "the outcome is not acted on";
  EXPECT_TRUE(rig.host.did("settle aborted"));
  // The injector reported sent, yet the cancelled turn does not act on it. The ledger therefore
  // records that the text may have landed.
  EXPECT_EQ(atSettlement, Insertion::ambiguous);
}

TEST(AuthorizedWriteDeliveryTest, AWriteWithoutACapturedTargetNeverReachesTheLane) {
  WriteRig rig;
  auto write = rig.seal();
  // Cleared in the binding and in the host's pending dictation alike, so the two still agree and
  // the missing target is the reason for the refusal.
  write.binding.pending.target.reset();
  rig.host.pending->target.reset();
  std::optional<Insertion> atSettlement;
  rig.host.onSettle = [&] { atSettlement = rig.insertion(); };
  // Starts below the insertion port, so the port's own checks cannot stop the write first and no
  // binding has to be parked.
  rig.delivery.beginAuthorizedWriteDelivery(write.projection, write.binding);
  rig.drain();
  EXPECT_TRUE(rig.injector->written.empty());
  EXPECT_TRUE(rig.host.did("discard no_captured_output_target"));
  EXPECT_EQ(atSettlement, Insertion::failed);
  EXPECT_TRUE(rig.host.did("settle delivered"));
  EXPECT_EQ(rig.slip.presented.size(), 1u);
}

}  // namespace
}  // namespace roridud
