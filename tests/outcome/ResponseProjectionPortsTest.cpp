#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "outcome/OutcomeTestSupport.hpp"
#include "outcome/ResponseProjectionPorts.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response_delivery/DeliveryFixtures.hpp"

namespace roridud {
namespace {

// The injector behind the paste: reports the scripted result.
class ScriptedPaste final : public AnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date, TextDeliveryTransactionContext&,
                                      bool) override {
    pasted.push_back(text);
    return {result, std::nullopt, AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable, {}};
  }
  TextInjectorResult result = TextInjectorResult::sent;
  std::vector<std::string> pasted;
};

struct PortsRig {
  void drain() {
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
  }
  testing::Answer answer(ResponseSensitivity sensitivity = ResponseSensitivity::publicData) const {
    testing::Answer a;
    a.sensitivity = sensitivity;
    return a;
  }
  std::shared_ptr<ResponseProjectionAuthority> authorityFor(const ResponseEnvelope& envelope) const {
    return std::make_shared<ResponseProjectionAuthority>(envelope, modeStore->snapshot().generation);
  }

  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>(5);
  std::shared_ptr<ResponseModeStore> modeStore =
      std::make_shared<ResponseModeStore>(std::make_shared<testing::MemoryModePersistence>());
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  ManualClock clock;
  ManualExecutor queue;
  ManualExecutor main;
  std::shared_ptr<ScriptedPaste> injector = std::make_shared<ScriptedPaste>();
  TextDeliveryControlLane lane{injector, std::make_shared<InProcessPasteboardSnapshotCapturer>(), queue, main, clock,
                               [] { return false; }, nullptr};
  std::optional<TargetFingerprint> focused = TargetFingerprint{};
  std::vector<std::string> slipLog;
  testing::RecordingResultSlip slip{slipLog};
  LastResponseBuffer buffer{OwnerID("owner-1"), fence->responsePrivacyEpoch(), nullptr};
  EphemeralSensitiveResultSlot ephemeral{OwnerID("owner-1")};
  std::vector<std::pair<AppState, std::string>> states;
  std::vector<std::string> events;
  // The observer's product events, by name, among the other effects.
  struct ProductEventNames final : SignedAppObserverV2ProductEventSink {
    std::vector<std::string>& into;
    explicit ProductEventNames(std::vector<std::string>& events) : into(events) {}
    void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                               std::optional<SignedAppObserverV2SourceClass> /*source*/,
                                               const SignedAppObserverV2Attributes& /*attributes*/,
                                               bool /*permit*/) override {
      into.emplace_back(rawValue(name));
    }
  } productEvents{events};
  ResponseProjectionPorts ports{{fence, modeStore, [this]() -> TextDeliveryControlLane& { return lane; }, pasteboard,
                                 [this](std::function<void(TargetReading)> done) { done(TargetReading{focused, false}); }, slip, &buffer, &ephemeral,
                                 [this](AppState s, std::optional<std::string> d) { states.emplace_back(s, d.value_or("")); },
                                 [this] { events.emplace_back("secure input boundary"); },
                                 [this] { events.emplace_back("menu"); },
                                 SignedAppObserverV2ProductEvents(&productEvents), {}, nullptr, nullptr, main,
                                 [this](std::string_view line) { events.emplace_back(line); }}};
};

TEST(ResponseProjectionPortsTest, RetentionKeepsWhatMayBeKeptAndSaysWhy) {
  using Receipt = ResponseRetentionReceipt;
  struct Row {
    const char* what;
    ResponseSensitivity sensitivity;
    ResponseRetentionPlan plan;
    ResponseDeliveryInvocation invocation;
    bool explicitRetrieval;
    Receipt receipt;
  };
  const std::vector<Row> rows{
      {"an answer", ResponseSensitivity::publicData, ResponseRetentionPlan::lastResponse,
       ResponseDeliveryInvocation::initial, false, Receipt::retained},
      {"a durable receipt is kept the same way", ResponseSensitivity::personal, ResponseRetentionPlan::durableReceipt,
       ResponseDeliveryInvocation::initial, false, Receipt::retained},
      {"an ephemeral plan", ResponseSensitivity::publicData, ResponseRetentionPlan::ephemeral,
       ResponseDeliveryInvocation::initial, false, Receipt::notRequested},
      {"a secret fetched only on purpose", ResponseSensitivity::secret, ResponseRetentionPlan::lastResponse,
       ResponseDeliveryInvocation::initial, true, Receipt::ephemeralStaged},
      {"a secret shown anyway", ResponseSensitivity::secret, ResponseRetentionPlan::lastResponse,
       ResponseDeliveryInvocation::initial, false, Receipt::unavailable},
      {"a secret reprojected", ResponseSensitivity::secret, ResponseRetentionPlan::lastResponse,
       ResponseDeliveryInvocation::explicitReprojection, true, Receipt::notRequested},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PortsRig rig;
    const auto envelope = rig.answer(row.sensitivity).seal();
    const SealedRetentionProjection projection{envelope, row.plan, rig.authorityFor(envelope), row.invocation,
                                               row.explicitRetrieval};
    EXPECT_EQ(rig.ports.retainResponseProjection(projection), row.receipt);
    const bool kept = row.receipt == Receipt::retained || row.receipt == Receipt::ephemeralStaged;
    EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "menu"), kept ? 1 : 0);
  }
}

TEST(ResponseProjectionPortsTest, AKeptAnswerReplacesAStagedSecretAndARevokedOneIsNotKept) {
  PortsRig rig;
  const auto secret = rig.answer(ResponseSensitivity::secret).seal();
  ASSERT_EQ(rig.ports.retainResponseProjection({secret, ResponseRetentionPlan::lastResponse, rig.authorityFor(secret),
                                                ResponseDeliveryInvocation::initial, true}),
            ResponseRetentionReceipt::ephemeralStaged);
  testing::Answer plain;
  plain.responseID = "answer-T1-8";
  const auto envelope = plain.seal();
  EXPECT_EQ(rig.ports.retainResponseProjection({envelope, ResponseRetentionPlan::lastResponse, rig.authorityFor(envelope),
                                                ResponseDeliveryInvocation::initial, false}),
            ResponseRetentionReceipt::retained);
  EXPECT_FALSE(rig.ephemeral.current(rig.fence->responsePrivacyEpoch())) << "the staged secret is gone";

  auto revoked = rig.authorityFor(envelope);
  revoked->revoke();
  EXPECT_EQ(rig.ports.retainResponseProjection(
                {envelope, ResponseRetentionPlan::lastResponse, revoked, ResponseDeliveryInvocation::initial, false}),
            ResponseRetentionReceipt::unavailable);
}

TEST(ResponseProjectionPortsTest, ThePasteReportsEachOutcomeAndOnlyASentOneWithdrawsTheOffer) {
  struct Row {
    TextInjectorResult result;
    std::pair<AppState, std::string> state;  // none when the secure-input boundary takes over
    bool withdrawn;
  };
  const std::vector<Row> rows{
      {TextInjectorResult::sent, {AppState::idle, "结果已写入刚刚确认的目标"}, true},
      {TextInjectorResult::deliveryUnverified, {AppState::error, "写入可能发生但无法认证；不会自动重试"}, false},
      {TextInjectorResult::targetChanged, {AppState::error, "目标未通过复验；结果可从“最近结果”打开"}, false},
      {TextInjectorResult::secureInputAfterMutation, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.result));
    PortsRig rig;
    rig.injector->result = row.result;
    const auto envelope = rig.answer().seal();
    auto offer = std::make_shared<ResultSlipOfferAuthority>(envelope, 1, rig.authorityFor(envelope));
    rig.ports.projectResultSlipPaste({envelope, offer, offer->projectionLease()});
    rig.drain();
    EXPECT_EQ(rig.injector->pasted, std::vector<std::string>{envelope.canonicalText()});
    if (row.state.second.empty()) {
      EXPECT_TRUE(rig.states.empty());
      EXPECT_EQ(rig.events, std::vector<std::string>{"secure input boundary"});
    } else {
      ASSERT_EQ(rig.states.size(), 1u);
      EXPECT_EQ(rig.states.back(), row.state);
    }
    EXPECT_EQ(rig.slipLog.size(), row.withdrawn ? 1u : 0u);
  }
}

TEST(ResponseProjectionPortsTest, APasteWithoutAFocusedTargetOrAfterThePrivacyBoundaryNeverReachesTheLane) {
  for (const bool noTarget : {true, false}) {
    PortsRig rig;
    if (noTarget) {
      rig.focused.reset();
    } else {
      rig.fence->revoke();
    }
    const auto envelope = rig.answer().seal();
    auto offer = std::make_shared<ResultSlipOfferAuthority>(envelope, 1, rig.authorityFor(envelope));
    rig.ports.projectResultSlipPaste({envelope, offer, offer->projectionLease()});
    rig.drain();
    EXPECT_TRUE(rig.injector->pasted.empty());
    ASSERT_EQ(rig.states.size(), 1u);
    EXPECT_EQ(rig.states.back(), (std::pair{AppState::error, std::string("请先选中安全输入位置，再点 Paste")}));
  }
}

TEST(ResponseProjectionPortsTest, AnExplicitCopyLandsOnlyForAnAnswerThatMayBeCopiedAndIsStillAuthorized) {
  PortsRig copied;
  const auto envelope = copied.answer().seal();
  copied.ports.projectExplicitClipboard({envelope, copied.authorityFor(envelope)});
  copied.drain();
  EXPECT_EQ(copied.pasteboard->string(Pasteboard::kPlainTextType), envelope.canonicalText());
  EXPECT_EQ(copied.states.back(), (std::pair{AppState::idle, std::string("已复制最近结果")}));

  // A secret, and a copy whose mode generation moved while the lane worked: nothing on the clipboard, no word.
  PortsRig secret;
  const auto hidden = secret.answer(ResponseSensitivity::secret).seal();
  secret.ports.projectExplicitClipboard({hidden, secret.authorityFor(hidden)});
  secret.drain();
  EXPECT_FALSE(secret.pasteboard->string(Pasteboard::kPlainTextType));
  EXPECT_TRUE(secret.states.empty());

  PortsRig moved;
  const auto late = moved.answer().seal();
  const auto authority = moved.authorityFor(late);
  moved.ports.projectExplicitClipboard({late, authority});
  (void)moved.modeStore->set(ResponseMode::silent);
  authority->revoke();  // a committed mode revokes every projection
  moved.drain();
  EXPECT_FALSE(moved.pasteboard->string(Pasteboard::kPlainTextType));
  EXPECT_TRUE(moved.states.empty());
}

TEST(ResponseProjectionPortsTest, TheWiredPortsDropTheirEffectsOnceTheHandlersAreGone) {
  AppResponseDeliveryPorts ports;
  auto rig = std::make_unique<PortsRig>();
  wireResponseDeliveryPorts(ports, rig->ports.weakPtr(), WeakPtr<AuthorizedWriteDelivery>());
  const auto envelope = rig->answer().seal();
  const auto authority = rig->authorityFor(envelope);
  const SealedRetentionProjection retention{envelope, ResponseRetentionPlan::lastResponse, authority,
                                            ResponseDeliveryInvocation::initial, false};
  EXPECT_EQ(ports.retain(retention), ResponseRetentionReceipt::retained);
  ports.projectEarcon({envelope, ResponseEarconProjection::success, authority});
  EXPECT_NE(std::find(rig->events.begin(), rig->events.end(), "earcon.request"), rig->events.end());
  rig.reset();
  EXPECT_EQ(ports.retain(retention), ResponseRetentionReceipt::unavailable);
}

}  // namespace
}  // namespace roridud
