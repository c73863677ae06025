// A boundary that arrives while a text is on its way into another application: the delivery lane's transaction
// is revoked, so the text never reaches the target, whichever boundary it was.
#include <gtest/gtest.h>

#include "PrivacyTestDoubles.hpp"
#include "delivery/TextDeliveryControlLane.hpp"

namespace roridud {
namespace {

// Plays the target: the boundary comes in while the injector is at work, then the injector asks to write.
class BoundaryDuringInjection final : public CertifiedDirectAnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date,
                                      TextDeliveryTransactionContext& transaction, bool) override {
    if (duringInjection) duringInjection();
    if (transaction.withMutationPermit([&] { target += text; })) {
      return {TextInjectorResult::sent, std::nullopt, AnchoredInsertionReceiptStatus::issued, {}};
    }
    return {};
  }
  std::function<void()> duringInjection;
  std::string target;
};

class NoSnapshots final : public PasteboardSnapshotCapturing {
 public:
  std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(Pasteboard&, std::uint64_t) override {
    return PasteboardSnapshotCaptureFailure{};
  }
};

TEST(PrivacyDeliveryTest, EveryBoundaryRevokesTheDeliveryInFlightBeforeItWrites) {
  for (const PrivacyReason reason :
       {PrivacyReason::systemSleep, PrivacyReason::screenLocked, PrivacyReason::permissionRevoked, PrivacyReason::user,
        PrivacyReason::routeChanged, PrivacyReason::detectorUnavailable, PrivacyReason::secureInput}) {
    SCOPED_TRACE(std::string(privacyReasonName(reason)));
    testing::PrivacyBoundaryRig rig;
    ManualExecutor laneQueue;
    auto injector = std::make_shared<BoundaryDuringInjection>();
    TextDeliveryControlLane lane(injector, std::make_shared<NoSnapshots>(), laneQueue, rig.main, rig.clock, nullptr,
                                 nullptr);
    rig.lanes = {&lane};
    injector->duringInjection = [&] { rig.boundary.handlePrivacyBoundary(reason); };
    std::optional<TextDeliveryLaneOutcome> outcome;
    lane.submit("dictated words", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{},
                TextDeliveryGenerationFence{"5f0c0a4e-0000-4000-8000-000000000001", 1},
                TextDeliveryMutationPolicy::fidelityArtifact, 2,
                // An authorization that ignores privacy: only the boundary's revocation of the lane can stop it.
                [] { return true; },
                [&](TextDeliveryLaneOutcome delivered) { outcome = delivered; });
    laneQueue.runUntilIdle();
    rig.main.runUntilIdle();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(injector->target, "");
    EXPECT_EQ(outcome->status,
              TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation));
  }
}

}  // namespace
}  // namespace roridud
