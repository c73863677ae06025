/*
 * Tests what the user reaches on request: reopening or copying a recent result, switching the
 * response mode, and the explicit clipboard copy. Each of these has a rig that wires the real
 * class to flags, logs and in-memory doubles, so a test can change a privacy condition between two
 * steps and see what got through. Recent results come from a buffer of kept answers and a slot for
 * one sensitive answer, and leave through the delivery coordinator to the slip or the clipboard
 * port. Mode changes go from the store to the application, which applies each generation's
 * revocations once. The clipboard copy runs on manual executors, which exposes the gap between its
 * request and its write.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/ExplicitClipboardCopy.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "outcome/DeliveryLaneDoubles.hpp"
#include "response_delivery/DeliveryFixtures.hpp"

namespace roridud {
namespace {

// Seals an answer in which only the id, the text and the sensitivity vary. The sensitivity decides
// where a test may put it: personal answers go into the buffer, secret ones are staged in the
// slot.
ResponseEnvelope surfacesAnswer(std::string responseID, std::string text,
                                ResponseSensitivity sensitivity = ResponseSensitivity::personal) {
  ResponseCompiler compiler(ResponseEnvelopeOpen(std::move(responseID), "T1", 7, "en", sensitivity,
                                                 ResponseOutcome::answer, {}, std::nullopt, {}, false,
                                                 ResponseDeliveryHint::automatic, ResponseTextMutationSource::none,
                                                 std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, Date{787'000'000});
}

// A panel without a window: it remembers the last content and whether it is in front, and ignores
// its position.
class CountingSlipPanel final : public ResultSlipPanel {
 public:
  void showContent(const ResultSlipContent& content) override { shown = content; }
  void moveTo(int, int) override {}
  void orderFrontWithoutActivating() override { visible = true; }
  [[nodiscard]] bool isVisible() const override { return visible; }
  // Lowers the flag only; shown keeps the last content, so a test can still read it after the
  // panel has gone.
  void orderOutAndEmpty() override { visible = false; }
  ResultSlipContent shown;
  bool visible = false;
};

// The application's recent results: the real coordinator and slip controller, a buffer kept in memory, the
// sensitive slot and the fence, with the capture blocks as flags.
struct RecentRig {
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  // The two flags are read through callbacks at each decision, so a test can flip them between
  // calls.
  bool locked = false;
  bool secureInput = false;
  int secureInputBoundaries = 0;
  std::vector<std::string> slipShown;
  std::vector<StatusMenuRecentResultSnapshot> menus;
  // Not owned, and null until the controller first asks for a panel; the controller holds the
  // panel itself.
  CountingSlipPanel* panel = nullptr;
  // Filled in the constructor body, because it needs the coordinator, the store, the buffer and
  // the slot declared below it.
  std::unique_ptr<RecentResults> recent;
  // The admission callback dereferences recent, which is still null while the members are being
  // built. That works because the controller asks only when a slip is to be shown, after the
  // constructor has finished.
  std::shared_ptr<ResultSlipController> slip = std::make_shared<ResultSlipController>(
      [] { return ResultSlipScreenArea{0, 0, 1280, 800}; }, true, [this] { return recent->admitVisibilityBoundary(); },
      [this](ResultSlipController&) {
        auto made = std::make_unique<CountingSlipPanel>();
        panel = made.get();
        return made;
      });
  std::shared_ptr<AppResponseDeliveryPorts> ports = std::make_shared<AppResponseDeliveryPorts>();
  ResponseModeStore modes{nullptr};
  // The coordinator compares a plan's mode generation with the store's current one through this
  // callback, so a plan made before a mode change counts as stale.
  ResponseDeliveryCoordinator coordinator{slip, ports,
                                          [this](std::uint64_t g) { return g == modes.snapshot().generation; }};
  LastResponseBuffer buffer{OwnerID("owner-1"), fence->responsePrivacyEpoch(), nullptr};
  EphemeralSensitiveResultSlot slot{OwnerID("owner-1")};

  RecentRig() {
    // Records an id when the slip becomes visible, not when it is requested, so a refused request
    // leaves no trace in slipShown.
    slip->onVisible = [this](const ResultSlipExplicitVisibilityBoundary& b) { slipShown.push_back(b.responseID); };
    // The callbacks capture this and the dependencies hold member addresses, so a rig must stay
    // where it was built.
    recent = std::make_unique<RecentResults>(RecentResults::Dependencies{
        fence, [this] { return locked; }, [this] { return secureInput; }, [this] { ++secureInputBoundaries; },
        &coordinator, &modes, &buffer, &slot,
        [this](const StatusMenuRecentResultSnapshot& s) { menus.push_back(s); }});
  }

  // A secret answer's initial delivery, staged as the retention port would.
  void stageSecret(const ResponseEnvelope& secret) {
    // Installed for this one delivery and cleared below, so a later delivery cannot stage an
    // answer through it. The receipt tells the coordinator whether the slot took the secret.
    ports->onRetention = [this](const SealedRetentionProjection& p) {
      return slot.stage(p, fence->responsePrivacyEpoch()) ? ResponseRetentionReceipt::ephemeralStaged
                                                          : ResponseRetentionReceipt::unavailable;
    };
    // The plan carries the current generation, as the coordinator would otherwise find it stale.
    const ResponseDeliveryPlan plan{.text = ResponseTextProjection::resultSlip(),
                                    .retention = ResponseRetentionPlan::lastResponse,
                                    .modeGeneration = modes.snapshot().generation};
    // A fatal assertion leaves this helper only; the calling test goes on.
    ASSERT_TRUE(std::holds_alternative<ResponseDeliveryHandle>(
        coordinator.deliver(secret, plan, ResponseDeliveryInvocation::initial)));
    ports->onRetention = nullptr;
  }
};

TEST(RecentResultsTest, ReopensOnRequestOnlyWhatPrivacyAllows) {
  using State = StatusMenuRecentResultSnapshot::State;
  RecentRig rig;
  ASSERT_TRUE(rig.buffer.store(surfacesAnswer("older", "The older answer.")));
  ASSERT_TRUE(rig.buffer.store(surfacesAnswer("latest", "The latest answer.")));

  // No id asks for the newest result, while a given id picks that answer whatever its age.
  rig.recent->showRecentResult(std::nullopt);
  EXPECT_EQ(rig.slipShown, (std::vector<std::string>{"latest"}));
  rig.recent->showRecentResult("older");
  EXPECT_EQ(rig.slipShown.back(), "older");
  rig.recent->updateRecentResultMenu();
  ASSERT_EQ(rig.menus.back().state, State::entries);
  ASSERT_EQ(rig.menus.back().envelopes.size(), 2U);
  EXPECT_EQ(rig.menus.back().envelopes[0].responseID(), "latest");

  rig.locked = true;
  rig.recent->showRecentResult(std::nullopt);
  EXPECT_EQ(rig.slipShown.size(), 2U) << "a locked screen shows nothing";
  // The refused request also redraws the menu, which now holds no envelopes: the locked screen
  // must not reveal what was kept.
  EXPECT_EQ(rig.menus.back(), (StatusMenuRecentResultSnapshot{State::expired, {}, {}}));
  rig.locked = false;
  rig.secureInput = true;
  // Drawing the menu is enough to discover secure input; no result has to be requested.
  rig.recent->updateRecentResultMenu();
  EXPECT_EQ(rig.menus.back().state, State::expired);
  EXPECT_EQ(rig.secureInputBoundaries, 1) << "secure input found on the way raises its boundary";
  rig.secureInput = false;
  // Both flags are down here, so the revoked fence is the only reason for the refusal.
  rig.fence->revoke();
  EXPECT_FALSE(rig.recent->admitVisibilityBoundary());
  rig.fence->resume();

  // An unknown id shows nothing; it does not fall back to the newest answer.
  rig.recent->showRecentResult("no-such-answer");
  EXPECT_EQ(rig.slipShown.size(), 2U);
}

// A fresh home's first menus, drawn while a privacy condition holds (still being learnt at the start): nothing was
// ever kept, so nothing is said to have expired; once something was kept, its withdrawal is.
TEST(RecentResultsTest, NothingKeptIsNeverSaidToHaveExpired) {
  using State = StatusMenuRecentResultSnapshot::State;
  RecentRig rig;
  rig.locked = true;
  rig.recent->updateRecentResultMenu();
  rig.recent->showRecentResult(std::nullopt);
  // Each of the two calls published one menu, the refused request included.
  ASSERT_EQ(rig.menus.size(), 2U);
  for (const auto& menu : rig.menus) EXPECT_EQ(menu, (StatusMenuRecentResultSnapshot{State::entries, {}, {}}));
  rig.locked = false;
  ASSERT_TRUE(rig.buffer.store(surfacesAnswer("latest", "The latest answer.")));
  rig.recent->updateRecentResultMenu();
  rig.buffer.rotatePrivacyEpoch(rig.fence->responsePrivacyEpoch());
  rig.locked = true;
  rig.recent->updateRecentResultMenu();
  // The lock is the same as at the start, but an answer has been kept since, so the state is now
  // expired instead of an empty list of entries.
  EXPECT_EQ(rig.menus.back(), (StatusMenuRecentResultSnapshot{State::expired, {}, {}}));
}

// The tray's copy hands the kept answer to the clipboard port only, on request and while privacy allows; a secret
// answer, a lock or an id no longer kept copies nothing.
TEST(RecentResultsTest, CopiesAKeptAnswerOnRequestOnlyThroughTheClipboardPort) {
  RecentRig rig;
  std::vector<std::string> copied;
  // Only this port is observed, so an id in copied proves that the answer took the clipboard
  // route.
  rig.ports->onExplicitClipboard = [&](const SealedClipboardProjection& p) { copied.push_back(p.envelope.responseID()); };
  ASSERT_TRUE(rig.buffer.store(surfacesAnswer("older", "The older answer.")));
  ASSERT_TRUE(rig.buffer.store(surfacesAnswer("latest", "The latest answer.")));

  rig.recent->copyRecentResult(std::nullopt);
  rig.recent->copyRecentResult("older");
  EXPECT_EQ(copied, (std::vector<std::string>{"latest", "older"}));
  EXPECT_TRUE(rig.slipShown.empty()) << "a copy shows no slip";

  rig.locked = true;
  rig.recent->copyRecentResult(std::nullopt);
  // A refused copy redraws the menu just as a refused reopening does.
  EXPECT_EQ(rig.menus.back().state, StatusMenuRecentResultSnapshot::State::expired);
  rig.locked = false;
  rig.recent->copyRecentResult("no-such-answer");
  // The secret lies in the slot and not in the buffer, so asking for it by its id finds nothing to
  // copy, and the count stays at 2.
  rig.stageSecret(surfacesAnswer("secret", "password: hunter2-Xq9", ResponseSensitivity::secret));
  rig.recent->copyRecentResult("secret");
  EXPECT_EQ(copied.size(), 2U);
}

TEST(RecentResultsTest, TheSensitiveResultIsShownOnceThenTheLatestKeptAnswer) {
  using State = StatusMenuRecentResultSnapshot::State;
  RecentRig rig;
  ASSERT_TRUE(rig.buffer.store(surfacesAnswer("kept", "The kept answer.")));
  rig.stageSecret(surfacesAnswer("secret", "password: hunter2", ResponseSensitivity::secret));
  rig.recent->updateRecentResultMenu();
  // The menu says only that a sensitive result is waiting and carries no envelope of it, nor of
  // the kept answer.
  EXPECT_EQ(rig.menus.back(), (StatusMenuRecentResultSnapshot{State::sensitive, {}, {}}));

  // Without an id the sensitive slot comes before the buffer, although the buffer has an answer as
  // well.
  rig.recent->showRecentResult(std::nullopt);
  EXPECT_EQ(rig.slipShown, (std::vector<std::string>{"secret"}));
  // The panel exists from the first slip on, so the pointer may be read here. The slip of a secret
  // offers no copy.
  EXPECT_FALSE(rig.panel->shown.copyAvailable);
  EXPECT_EQ(rig.menus.back().state, State::entries) << "reopening consumed it";
  // The slot was emptied by the first showing, so the same request now reaches the buffer.
  rig.recent->showRecentResult(std::nullopt);
  EXPECT_EQ(rig.slipShown, (std::vector<std::string>{"secret", "kept"}));
}

// What the mode application did, in order.
struct ModeRig {
  // Reports nothing stored, so the store starts automatic at generation 1. Saves succeed until a
  // test sets fail.
  struct FailingSave final : ResponseModePersisting {
    std::optional<Bytes> load() override { return std::nullopt; }
    void save(ByteView) override {
      if (fail) throw std::runtime_error("disk full");
    }
    bool fail = false;
  };
  std::shared_ptr<FailingSave> persistence = std::make_shared<FailingSave>();
  ResponseModeStore store{persistence};
  std::vector<std::string> log;
  // Speech answers only when a test calls one of these, which lets an answer arrive late or after
  // another change.
  std::vector<ResponseModeApplication::Completion> speechWaiting;
  bool withSpeech = true;
  // Declared last: surfaces() runs during construction, and its callbacks write to the log and the
  // list above.
  ResponseModeApplication application{store, surfaces()};

  // All callbacks append to one log, so a single comparison checks both what was done and in which
  // order.
  ResponseModeApplication::Surfaces surfaces() {
    ResponseModeApplication::Surfaces s;
    s.revokeSemanticSpeech = [this] { log.push_back("semantic"); };
    // Yields lines such as "menu silent" or, after a failed save, "menu fullySilent unhealthy".
    s.updateMenuMode = [this](ResponseMode mode, bool healthy) {
      log.push_back(std::string("menu ") + (mode == ResponseMode::automatic ? "auto" : mode == ResponseMode::silent ? "silent" : "fullySilent") +
                    (healthy ? "" : " unhealthy"));
    };
    s.revokeAllProjections = [this] { log.push_back("revoke all"); };
    // Keeps the completion instead of calling it, as speech confirms at some later time.
    s.audioPolicyDidChange = [this](ResponseModeApplication::Completion c) {
      log.push_back("speech recheck");
      speechWaiting.push_back(std::move(c));
    };
    s.prewarmConfirmation = [this] { log.push_back("prewarm"); };
    s.showError = [this](std::string_view detail) { log.push_back("error " + std::string(detail)); };
    s.log = [this](std::string_view line) { log.push_back("log " + std::string(line)); };
    return s;
  }
};

TEST(ResponseModeApplicationTest, EachGenerationIsAppliedOnceAndOnlyForward) {
  using Receipt = AudioPolicyTransitionReceipt::Kind;
  ModeRig rig;
  std::vector<Receipt> receipts;
  const auto record = [&receipts](const AudioPolicyTransitionReceipt& r) { receipts.push_back(r.kind); };

  rig.application.set(ResponseMode::silent, record);
  // The order is part of the check: semantic speech is stopped first, the menu follows, and speech
  // is asked to confirm only after all projections are revoked.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"semantic", "menu silent", "revoke all", "speech recheck"}));
  ASSERT_EQ(rig.speechWaiting.size(), 1U);
  // The caller's receipt comes from speech's own answer and is passed on unchanged.
  rig.speechWaiting[0]({Receipt::muted, std::nullopt});
  EXPECT_EQ(receipts, (std::vector<Receipt>{Receipt::muted}));

  // The store's observer applies the same snapshot again: nothing is revoked a second time, early speech
  // started under this mode included.
  rig.log.clear();
  rig.application.apply(rig.store.snapshot());
  EXPECT_EQ(rig.log, (std::vector<std::string>{"menu silent"}));

  // Re-selecting the current mode: the same generation; silent asks speech afresh, auto answers unproven.
  rig.log.clear();
  rig.application.set(ResponseMode::silent, record);
  // The generation is still 2, so neither revocation runs again; only the menu and the question to
  // speech are repeated.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"menu silent", "speech recheck"}));

  // A late, older snapshot is dropped with a log line; it would have brought back the louder mode.
  rig.log.clear();
  rig.application.apply(ResponseModeSnapshot{ResponseMode::automatic, 1}, record);
  ASSERT_EQ(rig.log.size(), 1U);
  EXPECT_EQ(rig.log[0], "log 响应模式快照过期，已忽略：generation 1 < 2");
  // A dropped snapshot still answers its caller, with unproven, so that nobody is left waiting.
  EXPECT_EQ(receipts.back(), Receipt::unproven);
  EXPECT_EQ(rig.application.lastAppliedGeneration(), 2U);

  // Back to auto, confirmed by speech after the store moved on: no prewarm and no refresh, the receipt still
  // reaches the caller.
  rig.log.clear();
  rig.application.set(ResponseMode::automatic, record);
  // Automatic is generation 3. Its completion is taken out before the next set, generation 4, adds
  // another one to the same list.
  const auto autoConfirmation = std::move(rig.speechWaiting.back());
  rig.application.set(ResponseMode::fullySilent);
  rig.log.clear();
  autoConfirmation({Receipt::alreadySilent, std::nullopt});
  // The log was cleared after the second change, so a line in it could come only from the outdated
  // confirmation.
  EXPECT_TRUE(rig.log.empty());
  EXPECT_EQ(receipts.back(), Receipt::alreadySilent);
}

TEST(ResponseModeApplicationTest, AFailedSaveFallsFullySilentAndWithoutSpeechStillRevokes) {
  ModeRig rig;
  rig.persistence->fail = true;
  bool called = false;
  rig.application.set(ResponseMode::silent, [&called](AudioPolicyTransitionReceipt) { called = true; });
  // Silent was requested, but the menu shows the fully silent mode the store fell back to. The
  // error is shown last, once the revocations are done.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"semantic", "menu fullySilent unhealthy", "revoke all",
                                               "speech recheck", "error 输出设置无法安全保存；已进入完全静音"}));
  rig.speechWaiting.back()({AudioPolicyTransitionReceipt::Kind::muted, std::nullopt});
  EXPECT_FALSE(called) << "the requester's completion is dropped";

  // Takes a second rig's surfaces without the speech callback and builds another application on
  // that rig's store. The remaining callbacks still write to that rig's log.
  ModeRig silentProcess;
  ResponseModeApplication::Surfaces s = silentProcess.surfaces();
  s.audioPolicyDidChange = nullptr;
  ResponseModeApplication withoutSpeech(silentProcess.store, std::move(s));
  std::optional<AudioPolicyTransitionReceipt::Kind> receipt;
  withoutSpeech.set(ResponseMode::silent, [&receipt](const AudioPolicyTransitionReceipt& r) { receipt = r.kind; });
  EXPECT_EQ(silentProcess.log, (std::vector<std::string>{"semantic", "menu silent", "revoke all"}));
  // With nobody to ask about speech, the receipt comes at once and claims no more than unproven.
  EXPECT_EQ(receipt, AudioPolicyTransitionReceipt::Kind::unproven);
}

// The explicit copy over the real lane, a simulated clipboard and manual executors.
struct CopyRig {
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  ManualClock clock;
  // Nothing posted to either executor runs until copy() drains it, which opens a gap for changes
  // between a request and its write.
  ManualExecutor queue;
  ManualExecutor main;
  bool secureInput = false;
  bool captureBlocked = false;
  // Declared after the executors and the clock, which it takes from this rig.
  TextDeliveryControlLane lane{std::make_shared<testing::NoInjection>(),
                               std::make_shared<InProcessPasteboardSnapshotCapturer>(), queue, main, clock,
                               [] { return false; }, nullptr};
  // A permit holds only while capture is not blocked and the fence still accepts its epoch, so
  // either one can stop a copy.
  ExplicitClipboardCopy copier{{fence, [this] { return secureInput; },
                                [this](PrivacyEffectPermit p) { return !captureBlocked && fence->acceptedEpoch(p); },
                                [this]() -> TextDeliveryControlLane& { return lane; }, pasteboard}};

  // Requests a copy, lets the test interfere, then runs the lane to its end. The result stays
  // nullopt if the completion was never called.
  std::optional<ExplicitClipboardCopyOutcome> copy(const std::string& text, std::function<bool()> additional = {},
                                                    const std::function<void()>& beforeLaneRuns = {}) {
    std::optional<ExplicitClipboardCopyOutcome> outcome;
    copier.copy(text, std::nullopt, std::move(additional), [&outcome](ExplicitClipboardCopyOutcome o) { outcome = o; });
    // The checks made at the request are over by now and the lane has not run yet, so a change
    // made here can be caught only by a later check.
    if (beforeLaneRuns) beforeLaneRuns();
    // The queue goes first, so that what its work posts to main still runs within this call.
    queue.runUntilIdle();
    main.runUntilIdle();
    return outcome;
  }
};

TEST(ExplicitClipboardCopyTest, CopiesOnlyWhilePrivacyAndTheCallerAllow) {
  using Outcome = ExplicitClipboardCopyOutcome;
  {
    CopyRig rig;
    EXPECT_EQ(rig.copy(" \n "), Outcome::copied) << "white space alone is copied";
    EXPECT_EQ(rig.pasteboard->string(Pasteboard::kPlainTextType), " \n ");
    // The change count reveals a write even when the text would look the same afterwards.
    const std::int64_t before = rig.pasteboard->changeCount();
    EXPECT_EQ(rig.copy(""), Outcome::failed);
    EXPECT_EQ(rig.pasteboard->changeCount(), before) << "an empty text never reaches the clipboard";
  }
  {
    CopyRig rig;
    // Two grounds for refusal hold at once; the more specific one has to be reported.
    rig.secureInput = true;
    rig.fence->revoke();
    EXPECT_EQ(rig.copy("x"), Outcome::secureInputActive) << "secure input is reported even when the fence is blocked";
    rig.secureInput = false;
    // Secure input is over but the fence is still revoked, so the outcome becomes the general
    // failure.
    EXPECT_EQ(rig.copy("x"), Outcome::failed);
    rig.fence->resume();
    // The fence is open again here, which leaves the capture block as the only obstacle.
    rig.captureBlocked = true;
    EXPECT_EQ(rig.copy("x"), Outcome::failed);
  }
  // Between runs after the request and before the lane; additional is the caller's own condition.
  // An empty function leaves that part out.
  struct LateCase {
    const char* what;
    std::function<void(CopyRig&)> between;
    std::function<bool()> additional;
  };
  // In the second case the fence is open again when the lane runs, yet the copy must fail: the
  // permit belongs to the epoch before the revocation, so an open fence alone is not enough.
  for (const LateCase& c : std::vector<LateCase>{
           {"a screen lock after the checks", [](CopyRig& r) { r.fence->revoke(); }, {}},
           {"an epoch that moved and opened again", [](CopyRig& r) { r.fence->revoke(); r.fence->resume(); }, {}},
           {"the caller's own authorization", nullptr, [] { return false; }},
       }) {
    // A new rig for each case, so a revoked fence or a moved epoch does not carry over.
    CopyRig rig;
    const std::int64_t before = rig.pasteboard->changeCount();
    // The wrapper is made only when there is something to call. Wrapping an empty function would
    // give a non-empty one that throws when copy() runs it.
    EXPECT_EQ(rig.copy("answer", c.additional, c.between ? std::function<void()>([&] { c.between(rig); }) : nullptr),
              Outcome::failed)
        << c.what;
    EXPECT_EQ(rig.pasteboard->changeCount(), before) << c.what;
  }
}

}  // namespace
}  // namespace roridud
