// A dictated write into a real text field: it lands once; a field that lost focus before the write, or a password
// field, gets nothing; and a process killed right after the paste never pastes it again at its next start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "durability/DictationDurabilityHarness.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "outcome/OutcomeTestSupport.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "support/DesktopDeliveryLane.hpp"
#include "support/ProcessLogFolder.hpp"
#include "support/ReexecutedChild.hpp"

namespace roridud {
namespace {

constexpr const char* killFolderVariable = "RORIDUD_OUTCOME_KILL_FOLDER";
const OwnerID writeOwner("owner_45a1c2d3-5b7d-4e21-9a0c-8d6e4f1b2a45");
const TurnReference realTurn{*Uuid::parse("45450000-1111-4222-8333-444455556666"), 1, TurnMode::dictate};
const std::string dictated = "你好，Roridud ✓";

// The lane's clock stands one process budget ahead of the system's and never moves, so its 1.5-second deadline is
// the budget's for the injector's steps and never fires on its own, and the read-back after the paste has the
// budget too: the test is about where the text goes, not how fast a loaded machine pastes.
class RealTextDelivery {
 public:
  RealTextDelivery(AtspiAccessibilityBackend& backend, Executor& main)
      : delivery_(backend, RORIDUD_SNAPSHOT_HELPER,
                  {.main = &main,
                   .laneClock = &laneClock_,
                   .helperBudgetSeconds = testing::processBudgetSeconds,
                   .readBackSeconds = testing::processBudgetSeconds}) {
    delivery_.secureInput().setAttentive(true);
  }
  [[nodiscard]] std::optional<TargetFingerprint> capture() { return delivery_.capture(); }
  TextDeliveryControlLane& lane() { return delivery_.lane(); }
  [[nodiscard]] bool secureInputSeen() { return delivery_.secureInput().isSecureEventInputEnabled(); }

 private:
  ManualClock laneClock_{Date{}, SystemClock::shared().uptime() + testing::processBudget};
  testing::DesktopDeliveryLane delivery_;
};

// The application around one write: the recovery coordinator over a real store in `folder` (also the home the
// recovery markers live in), the write delivery, and the main executor that both run on.
struct RealWriteRig {
  RealWriteRig(AtspiAccessibilityBackend& backend, const std::filesystem::path& folder)
      : harness(nullptr, nullptr, nullptr, &durableWriter),
        store(folder / "runtime.sqlite3", keys),
        slots(writeOwner, store, 12),
        text(backend, harness.main) {
    harness.useHome(folder);
    harness.recovery.configureDictationRecovery(slots);
    host.recovery = &harness.recovery;
  }
  // A write still on the writer uses the slots and the store, which go before the harness.
  ~RealWriteRig() { harness.recovery.settleCheckpointWrites(); }

  // The turn committed with the focused field as its target, its write sealed and handed to the insertion port.
  void write(const std::optional<TargetFingerprint>& target, const std::function<void()>& beforeProjection = {}) {
    host.startTurn(realTurn, target, testing::finalResultOf(realTurn, dictated));
    const auto sealed = testing::sealWrite(host, realTurn, dictated, modeStore->snapshot().generation);
    if (beforeProjection) beforeProjection();
    writer.pendingSealedWriteInsertion = sealed.binding;
    writer.projectAuthorizedInsertion(sealed.projection);
    EXPECT_TRUE(harness.pumpUntil([this] { return !host.active; })) << "the turn settles";
  }

  [[nodiscard]] bool deliveryIntentLeft() {
    auto* queue = harness.recovery.dictationRecovery();
    std::lock_guard guard(queue->lock());
    return queue->deliveryIntentUnlocked().has_value();
  }

  // The bracket's store writes run here, as in the application, and answer on the main executor.
  SerialQueue durableWriter{"durable-writer"};
  testing::DurabilityHarness harness;
  testing::FixedKeyProvider keys;
  SecureLocalStore store;
  SecureDictationCheckpointSlotStore slots;
  RealTextDelivery text;
  testing::RecordingOutcomeHost host;
  std::shared_ptr<ResponseModeStore> modeStore =
      std::make_shared<ResponseModeStore>(std::make_shared<testing::MemoryModePersistence>());
  std::vector<std::string> slipLog;
  testing::RecordingResultSlip slip{slipLog};
  RecentDeliveryLog recent;
  AuthorizedWriteDelivery writer{{host, host.fence, modeStore, [this]() -> TextDeliveryControlLane& { return text.lane(); },
                                  slip, recent, harness.main, SystemClock::shared(), nullptr}};
};

class RealTargetWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RORIDUD_REQUIRE_LINUX_DESKTOP();
    backend = testing::linuxDesktop().backend.get();
  }

  // Sends the editor's focus on to its next field and waits until it is there.
  static void moveFocus(testing::ChildProgram& editor) {
    editor.signal(SIGUSR1);
    ASSERT_TRUE(editor.waitForLine("moved", testing::processBudget)) << editor.errorOutput();
  }

  AtspiAccessibilityBackend* backend = nullptr;
  testing::TemporaryDirectory folder;
};

// The re-executed child uses the parent's desktop, which it finds in the environment it inherits.
const bool outcomeDesktopRegistered = [] {
  if (testing::childAction(killFolderVariable) == nullptr) {
    // Each test's rig makes its folder the home, which the process log would otherwise keep from the first.
    ::testing::AddGlobalTestEnvironment(new testing::ProcessLogFolder());
    ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());
  }
  return true;
}();

// The child: the same write, killed right after the lane reported the paste, before the bracket is confirmed.
TEST(RealTargetWriteChild, DISABLED_WritesAndIsKilledRightAfterThePaste) {
  const char* folder = testing::childAction(killFolderVariable);
  ASSERT_NE(folder, nullptr) << "run only by the parent below";
  AtspiAccessibilityBackend backend(std::string(), testing::processBudget);
  RealWriteRig rig(backend, folder);
  rig.host.onClear = [] { ::kill(::getpid(), SIGKILL); };
  rig.write(rig.text.capture());
  ADD_FAILURE() << "the paste did not come back sent";
}

TEST_F(RealTargetWriteTest, TheTextLandsOnceAndTheBracketIsConfirmedAndCleared) {
  auto editor = testing::startTestEditor({"line", "", "0"});
  RealWriteRig rig(*backend, folder.path());
  const auto target = rig.text.capture();
  ASSERT_TRUE(target);
  rig.write(target);
  EXPECT_EQ(testing::focusedFieldText(*backend, editor->pid(), dictated), dictated);
  EXPECT_TRUE(rig.host.did("timing pasted"));
  EXPECT_TRUE(rig.host.did("settle delivered"));
  EXPECT_FALSE(rig.deliveryIntentLeft()) << "confirmed and completed";
  EXPECT_FALSE(rig.harness.recovery.dictationRecovery()->hasSegments());
  ASSERT_EQ(rig.recent.entries().size(), 1u);
  EXPECT_EQ(rig.recent.entries().front().finalText, dictated);
}

TEST_F(RealTargetWriteTest, AFieldThatLostFocusBeforeTheWriteGetsNothingAndTheSlipOffersTheText) {
  auto editor = testing::startTestEditor({"area", "", "0"});
  RealWriteRig rig(*backend, folder.path());
  const auto target = rig.text.capture();
  ASSERT_TRUE(target);
  rig.write(target, [&] { moveFocus(*editor); });
  EXPECT_EQ(testing::focusedFieldText(*backend, editor->pid(), ""), "") << "the field that has focus now got nothing";
  EXPECT_TRUE(rig.host.did("discard target_changed"));
  EXPECT_TRUE(rig.host.did("settle delivered")) << "known not to have been sent, and shown on the slip";
  EXPECT_EQ(rig.slip.presented.size(), 1u);
  EXPECT_EQ(rig.host.lastState(), (std::pair{AppState::idle, std::string("没有写入输入框；完整结果可从“最近结果”打开")}));
  EXPECT_FALSE(rig.deliveryIntentLeft());
}

TEST_F(RealTargetWriteTest, APasswordFieldGetsNothingAndRecoveryIsPurged) {
  auto editor = testing::startTestEditor({"password", "", "0"});
  RealWriteRig rig(*backend, folder.path());
  // The probe follows focus events; the write is about the password field, so it starts once the probe saw it.
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !rig.text.secureInputSeen() && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(rig.text.secureInputSeen());
  const auto target = rig.text.capture();
  ASSERT_TRUE(target);
  rig.write(target);
  EXPECT_TRUE(rig.host.did("purge"));
  EXPECT_TRUE(rig.host.did("timing secure_blocked"));
  EXPECT_TRUE(rig.host.did("settle aborted"));
  EXPECT_EQ(rig.host.lastState(),
            (std::pair{AppState::error, std::string("密码/安全输入框不自动上屏；结果未复制，恢复数据已清理")}));
  EXPECT_FALSE(rig.deliveryIntentLeft());
  EXPECT_FALSE(rig.harness.recovery.dictationRecovery()->hasSegments()) << "nothing of the text is kept";
  EXPECT_TRUE(rig.slip.presented.empty());
  const auto element = backend->focusedElement(editor->pid());
  ASSERT_TRUE(element);
  EXPECT_EQ(backend->characterCount(*element), 0) << "the password field got nothing";
}

TEST_F(RealTargetWriteTest, AProcessKilledRightAfterThePasteNeverPastesItAgainAtItsNextStart) {
  auto editor = testing::startTestEditor({"line", "", "0"});
  // Not a static initializer's work in the child: the X11 clipboard adapter must not run before every static is.
  const auto ending = testing::runReexecutedChild(
      {{killFolderVariable, folder.path().string()}},
      {"--gtest_filter=RealTargetWriteChild.DISABLED_WritesAndIsKilledRightAfterThePaste",
       "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(ending.signaled) << "exited " << ending.status;
  ASSERT_EQ(ending.signal, SIGKILL);
  ASSERT_EQ(testing::focusedFieldText(*backend, editor->pid(), dictated), dictated);

  // The next start: the recovery finds the unconfirmed write, and every road to a second one stays closed.
  RealWriteRig next(*backend, folder.path());
  EXPECT_TRUE(next.harness.recovery.dictationRecoveryCleanupIsQuarantined());
  next.harness.recovery.maybeDeliverDurableDictationAssembly();
  next.harness.recovery.discardPreviousTurnArtifacts("launch_session_boundary");
  next.harness.main.runUntilIdle();
  EXPECT_FALSE(next.harness.recovery.dictationRecovery()->hasSegments()) << "the launch cleanup discarded it";
  EXPECT_FALSE(next.deliveryIntentLeft());
  EXPECT_EQ(testing::focusedFieldText(*backend, editor->pid(), dictated), dictated) << "still exactly once";
}

}  // namespace
}  // namespace roridud
