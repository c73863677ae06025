// The boundary controller joined to the real dictation controller: a boundary raised in the middle of a dictation,
// by each of its sources, lets no further audio reach the gateway and no text reach the target, and a boundary
// that holds keeps a new press from capturing.
#include <gtest/gtest.h>

#include <chrono>

#include "delivery/SecureInputActivationDebounce.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/support/DictationHarness.hpp"
#include "gateway/support/StreamHarness.hpp"
#include "platform/sim/ScriptedLoginSessionSource.hpp"
#include "platform/sim/ScriptedPermissionPort.hpp"
#include "platform/sim/ToggledSecureInputProbe.hpp"
#include "dictation/NoBoundedSessions.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/NoBoundedSessionPrivacyBridges.hpp"
#include "privacy/DictationPrivacyBinding.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "privacy/PrivacyTestDoubles.hpp"
#include "privacy/PrivacyLifecycleObserver.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// The target application: it takes the text only under a mutation permit of the delivery's transaction.
class RecordingTarget final : public CertifiedDirectAnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date,
                                      TextDeliveryTransactionContext& transaction, bool) override {
    // The text is added inside the permit's callback, so a revoked transaction leaves the target
    // untouched and the default outcome is returned. That makes an empty target proof that nothing
    // was written.
    if (transaction.withMutationPermit([&] { received += text; })) {
      return {TextInjectorResult::sent, std::nullopt, AnchoredInsertionReceiptStatus::issued, {}};
    }
    return {};
  }
  std::string received;
};

// Answers each capture with a failure and does not touch the pasteboard it is handed.
class NoClipboardSnapshots final : public PasteboardSnapshotCapturing {
 public:
  std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(Pasteboard&, std::uint64_t) override {
    return PasteboardSnapshotCaptureFailure{};
  }
};

enum class BoundarySource { sleep, lock, permission, secureInput, user, routeChange, detector };

// The application's privacy and dictation wiring over scripted sockets, a scripted microphone and a manual clock.
struct PrivacyDictationApp {
  PrivacyDictationApp() {
    // The controller is declared last and takes the binding in its constructor, so the other
    // direction can only be joined here, once all members exist.
    binding.setDictation(&controller);
    boundary.setDictation(&binding);
    secure.setDictation(&binding);
    lifecycle.setDictation(&binding);
    // The record has to be in place before the lifecycle is initialized: the launch state is
    // judged from it, and it describes a finished console login of the user running the test.
    sessions.setRecord(LoginSessionRecord{{"kCGSSessionOnConsoleKey", true},
                                          {"kCGSessionLoginDoneKey", true},
                                          {"kCGSSessionUserIDKey", static_cast<std::int64_t>(::getuid())}});
    lifecycle.initializePrivacyLifecycle();
    EXPECT_EQ(lifecycle.launchState(), LocalLoginSessionPrivacyState::available);
    secure.startSecureInputMonitor();
  }

  void run() {
    // The lane reports back on net.main, so the main queue is drained once more after the lane.
    // Without the second pass a delivery's outcome would still be waiting when the test looks at
    // it.
    net.run();
    laneQueue.runUntilIdle();
    net.run();
  }
  void advance(std::chrono::nanoseconds by) {
    // The clock moves before the queues are drained, so timers that fall due within the step are
    // served by this call.
    net.clock.advance(by);
    run();
  }
  double uptimeSeconds() const { return static_cast<double>(net.clock.uptime().count()) / 1e9; }
  std::size_t audioFramesAtGateway() const { return net.socket()->sentBinaries().size(); }
  void capture(std::uint8_t fill) {
    controller.onCapturedChunk(Bytes(960, fill), engine.metadata());
    run();
  }
  // A held key whose dictation is streaming: "turn.start" sent and acknowledged, one chunk forwarded.
  void startStreamingDictation() {
    // The press needs an open fence, as the permit is dereferenced. The key is then held for 200
    // ms, after which the start must have been sent.
    controller.handlePhysicalFnPress(uptimeSeconds(), *fence->currentPermit());
    run();
    advance(200ms);
    ASSERT_TRUE(controller.wsStartSent());
    const auto& turn = ledger.current()->turn;
    // The acknowledgement has to quote the identifier and generation of the ledger's current turn.
    // Its window and credit of 1'000'000 bytes far exceed the few 960-byte chunks a test sends, so
    // audio that stops later was not held back for want of credit.
    net.receive(json::Value{{"type", "turn.ack"}, {"protocol", 2}, {"turn_id", turn.idString()},
                            {"generation", turn.generation}, {"audio_window_bytes", 1'000'000},
                            {"max_audio_frame_bytes", 48'000}, {"credit_bytes", 1'000'000}});
    capture(1);
  }
  // A delivery of earlier text, admitted to the lane but not yet run, under the permit of its own start.
  void submitDelivery(std::optional<TextDeliveryLaneOutcome>& outcome) {
    // The permit is copied now and compared when the lane runs. A boundary in between makes it
    // stale even if the fence has reopened: taken at epoch 1, it meets a fence at epoch 3. The
    // outcome is written through a reference, so the caller's variable must still exist when the
    // lane reports.
    const PrivacyEffectPermit permit = *fence->currentPermit();
    lane.submit("earlier words", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{},
                TextDeliveryGenerationFence{"5f0c0a4e-0000-4000-8000-000000000002", 1},
                TextDeliveryMutationPolicy::fidelityArtifact, 2,
                // Checked on the lane's queue: only the fence may be read there.
                [fence = fence, permit] { return fence->acceptedEpoch(permit).has_value(); },
                [&outcome](TextDeliveryLaneOutcome delivered) { outcome = delivered; });
  }
  // Sleep and lock come in through the session source, permission through the lifecycle observer
  // and secure input through the probe, so the wiring between them and the boundary controller is
  // tested too. The remaining three call the controller directly.
  void raise(BoundarySource source) {
    switch (source) {
      case BoundarySource::sleep: sessions.sleep(); break;
      case BoundarySource::lock: sessions.resignActive(); break;
      case BoundarySource::permission:
        permission.set(AudioCaptureAuthorizationStatus::denied);
        lifecycle.enforcePermissionPrivacyBoundary();
        break;
      case BoundarySource::secureInput:
        probe.set(true);
        // The monitor notices the probe only as time passes, so the clock moves in four steps of
        // 100 ms with the main queue drained after each. net.run() is used instead of advance(),
        // which would also run the lane and let the delivery go out before the boundary.
        for (int tick = 0; tick < 4; ++tick) {
          net.clock.advance(100ms);
          net.run();
        }
        break;
      case BoundarySource::user: boundary.handlePrivacyBoundary(PrivacyReason::user); break;
      case BoundarySource::routeChange: boundary.handlePrivacyBoundary(PrivacyReason::routeChanged); break;
      case BoundarySource::detector: boundary.handlePrivacyBoundary(PrivacyReason::detectorUnavailable); break;
    }
    net.run();  // not the lane: its delivery must meet the boundary first
  }

  // Members are built in this order and destroyed in reverse, and many keep references to earlier
  // ones: services to its trace, the boundary to the fence and the probe, the controller to nearly
  // all. A member moved above something it is given would be handed an object not yet built.
  fixtures::StreamHarness net;
  testing::TemporaryHome home;  // the recovery folder is under it
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  InterfaceState interfaceState{net.main, net.clock};
  ToggledSecureInputProbe probe;
  ScriptedPermissionPort permission;
  ScriptedLoginSessionSource sessions;
  testing::Trace servicesTrace;
  testing::TracingServices services{servicesTrace};
  NoBoundedSessionPrivacyBridges bounded;
  CaptureAudioBuffer buffer;
  CapturePCMIngressQueue ingress{96, 48'000};
  TurnLedger ledger{std::nullopt};
  fixtures::ScriptedDictationEngine engine{net.main};
  // A queue apart from net.main lets a test hold a delivery back until the boundary has been
  // raised.
  ManualExecutor laneQueue;
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  TextDeliveryControlLane lane{target, std::make_shared<NoClipboardSnapshots>(), laneQueue, net.main, net.clock,
                               nullptr, nullptr};
  std::vector<std::string> logs;
  PrivacyBoundaryController boundary{{net.main, net.clock, fence, interfaceState, probe, services, bounded, &ingress,
                                      [this] { return std::vector<TextDeliveryControlLane*>{&lane}; },
                                      [this](std::string_view line) { logs.emplace_back(line); }}};
  SecureInputActivationDebounce debounce;
  testing::NoDurableRecovery recovery;
  SecureInputPrivacyBoundary secure{{net.main, net.clock, boundary, interfaceState, probe, debounce, services, recovery,
                                     [this](std::string_view line) { logs.emplace_back(line); }}};
  DictationPrivacyBinding binding{boundary, secure, probe, engine};
  PrivacyLifecycleObserver lifecycle{
      {boundary, interfaceState, permission, bounded, sessions, [this](std::string_view line) { logs.emplace_back(line); }}};

  std::optional<AppConfig> config = fixtures::testConfig();
  fixtures::RecordingSpeechOutput speech;
  fixtures::IdleVoiceTurn voiceTurn;
  fixtures::RecordingReviewSurfaces reviews;
  fixtures::NoRecovery dictationRecovery;
  NoBoundedSessions boundedNeighbour;
  fixtures::SyntheticQA qa;
  fixtures::RecordingTextDelivery textDelivery;
  fixtures::FixedHotwords hotwords;
  // Stream and configuration are passed as lambdas and looked up at use, since the test connects
  // only after this object is built.
  DictationController controller{DictationController::Dependencies{
      net.main, net.clock, interfaceState, *fence, binding, engine, buffer, ingress, ledger,
      [this] { return net.stream.get(); }, [this] { return config ? &*config : nullptr; }, {}, speech, voiceTurn,
      reviews, dictationRecovery, boundedNeighbour, &qa, textDelivery, hotwords,
      [this](std::string_view line) { logs.emplace_back(line); }, true}};
};

TEST(PrivacyDictationIntegrationTest, EachBoundaryMidDictationStopsAudioAndText) {
  struct Case {
    const char* name;
    BoundarySource source;
    bool holds;  // the boundary stays up afterwards
  };
  // The rows that hold leave a capture block behind, so a new press can be tried against it. The
  // others reopen the fence within the boundary call, and for them only the interrupted dictation
  // and the waiting delivery are checked.
  const Case cases[] = {
      {"sleep", BoundarySource::sleep, true},
      {"screen lock", BoundarySource::lock, true},
      {"secure input", BoundarySource::secureInput, true},
      {"permission withdrawn", BoundarySource::permission, false},
      {"user", BoundarySource::user, false},
      {"route change", BoundarySource::routeChange, false},
      {"fn time unavailable", BoundarySource::detector, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each row, as blocks, epochs and frame counts would carry over.
    PrivacyDictationApp app;
    app.net.connect();
    app.startStreamingDictation();
    const std::size_t framesBefore = app.audioFramesAtGateway();
    ASSERT_GT(framesBefore, 0u) << "audio was flowing";
    std::optional<TextDeliveryLaneOutcome> delivery;
    // Admitted before the boundary but not run: the lane's queue is first drained by the captures
    // further down.
    app.submitDelivery(delivery);

    app.raise(c.source);
    EXPECT_FALSE(app.controller.activeSessionTurn()) << "the turn was settled";
    EXPECT_EQ(app.controller.captureMode(), VoiceCaptureMode::none);
    EXPECT_GE(app.engine.syncStops, 1) << "the microphone was stopped";
    EXPECT_NE(std::find(app.net.sentTypes().begin(), app.net.sentTypes().end(), "turn.cancel"), app.net.sentTypes().end())
        << "the aborted turn is cancelled at the gateway";

    // What the microphone still hands over after the boundary never leaves.
    app.capture(2);
    app.capture(3);
    // A second for delayed work to come due, so that audio held back for later would show up in
    // the count.
    app.advance(1s);
    EXPECT_EQ(app.audioFramesAtGateway(), framesBefore);

    // A refused delivery still reports an outcome. Without this check an empty target could merely
    // mean that the lane had not run.
    ASSERT_TRUE(delivery);
    EXPECT_EQ(app.target->received, "") << "no text reached the target";

    if (c.holds) {
      // A press while the boundary holds captures nothing.
      const int starts = app.engine.starts;
      // The permit is passed as the optional it is, empty while the fence is blocked, where
      // startStreamingDictation dereferences it.
      app.controller.handlePhysicalFnPress(app.uptimeSeconds(), app.fence->currentPermit());
      // Longer than the 200 ms that sufficed to start the first dictation, so a missing start is
      // not a matter of waiting too briefly.
      app.advance(300ms);
      app.capture(4);
      EXPECT_EQ(app.engine.starts, starts);
      EXPECT_EQ(app.audioFramesAtGateway(), framesBefore);
    }
  }
}

}  // namespace
}  // namespace roridud
