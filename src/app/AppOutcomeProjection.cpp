/*
 * Connects a finished voice turn's projection to the running application. The host half passes
 * each question or effect on to the dictation controller, privacy boundary, status line or
 * recovery coordinator; the other half composes the slip, the write delivery, the sealed write and
 * the outcome projection, each built on the members declared before it. Once those exist,
 * buildPorts fills the result surfaces' delivery ports with weak pointers to them. Reading the
 * target is the one step here that leaves the main executor, and its answer is posted back there.
 */
#include "app/AppOutcomeProjection.hpp"

#include "app/AppResultSurfaces.hpp"
#include "delivery/GeneratedTextTargetTrust.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "dictation/DictationController.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "gateway/TurnTimingRecorder.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "privacy/DictationPrivacyBinding.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "shell/InterfaceState.hpp"
#include "unifiedturn/VoiceTurnWriteAuthority.hpp"

namespace roridud {

// ---- AppOutcomeProjectionHost ----

std::optional<TurnReference> AppOutcomeProjectionHost::activeSessionTurn() const {
  return d_.dictation.activeSessionTurn();
}

std::optional<SealedWritePendingDictation> AppOutcomeProjectionHost::pendingDictation() const {
  // The turn comes from the pending record, but the target comes from the controller itself, so
  // both must still belong to the same dictation when this is called.
  if (!d_.dictation.pendingDictation) return std::nullopt;
  return SealedWritePendingDictation{d_.dictation.pendingDictation->turn, d_.dictation.targetAtStart()};
}

// Drops whatever dictation is pending without comparing turns; a caller that still needs its turn
// or target reads pendingDictation first.
void AppOutcomeProjectionHost::clearPendingDictation() { d_.dictation.pendingDictation.reset(); }

bool AppOutcomeProjectionHost::acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                    const std::optional<TurnReference>& turn) const {
  return d_.privacy.acceptsPrivacyEffect(permit, turn);
}

bool AppOutcomeProjectionHost::settleSessionTurn(const TurnReference& expected, SettlementOutcome outcome) {
  // The caller chooses only the turn and the outcome; the last two arguments are the same for
  // every settlement made through this host.
  return d_.dictation.settleSessionTurn(expected, outcome, true, std::nullopt);
}

std::optional<VoiceTurnWriteAuthorityToken> AppOutcomeProjectionHost::makeVoiceTurnWriteAuthority(
    const TurnReference& turn, const std::optional<TargetFingerprint>& target, PrivacyEffectPermit permit) {
  // Builds a token from the caller's turn, target and permit together with the host's fence,
  // whereas activeVoiceTurnWriteAuthority asks the controller for the one it has.
  return VoiceTurnWriteAuthority::make(turn, target, permit, d_.fence);
}

std::optional<PrivacyEffectPermit> AppOutcomeProjectionHost::activeVoiceTurnPrivacyPermit() const {
  return d_.dictation.activeVoiceTurnPrivacyPermit();
}

std::optional<VoiceTurnWriteAuthorityToken> AppOutcomeProjectionHost::activeVoiceTurnWriteAuthority() const {
  return d_.dictation.activeVoiceTurnWriteAuthority();
}

// The read holds the ports and the main executor, which outlive the composition, never this object.
void AppOutcomeProjectionHost::captureTarget(std::function<void(TargetReading)> done) {
  // The lambda is mutable so that done can really be moved on to the second post; in a const
  // closure std::move would copy it.
  d_.targetReads.post([&accessibility = d_.accessibility, &codeIdentity = d_.codeIdentity, &main = d_.main,
                       &clock = d_.clock, done = std::move(done)]() mutable {
    TargetReading reading = TargetReading::capture(accessibility, codeIdentity, clock);
    // Brings the answer back to main, where this class and its callers work. The callback can
    // still run after the host is gone, so done must itself hold or check what it uses.
    main.post([done = std::move(done), reading = std::move(reading)]() mutable { done(std::move(reading)); });
  });
}

bool AppOutcomeProjectionHost::permitsGeneratedText(const TargetFingerprint& captured) {
  // The digest is looked up now for the process holding the captured pid, not taken from the
  // capture, because a pid can pass to another process in between.
  return GeneratedTextTargetTrust::permits(captured, d_.codeIdentity.identityDigest(captured.pid), d_.codeIdentity);
}

void AppOutcomeProjectionHost::setState(AppState state, std::optional<std::string> detail) {
  d_.interfaceState.set(state, std::move(detail));
}

void AppOutcomeProjectionHost::scheduleIdle(std::chrono::nanoseconds delay) { d_.interfaceState.scheduleIdle(delay); }

void AppOutcomeProjectionHost::soundRecordingInterruptionAlarm() { d_.alarms.soundRecordingInterruptionAlarm(); }

void AppOutcomeProjectionHost::prepareDurableDictationTextDelivery(
    const TurnFinalResult& result, VoiceTurnWriteMutationSource mutationSource,
    std::function<void(DurableDeliveryPreparation)> done) {
  // With no coordinator bound, done runs before this method returns, with a default preparation;
  // callers must not count on the answer coming later.
  if (recovery_ == nullptr) return done({});
  recovery_->prepareDurableDictationTextDelivery(result, mutationSource, std::move(done));
}

bool AppOutcomeProjectionHost::discardDurableDeliveryAfterCurrentTurn(const std::string& reason) {
  // False covers both no coordinator and the coordinator's own refusal, and the caller can't tell
  // them apart. The two methods below answer in the same way.
  return recovery_ != nullptr && recovery_->discardDurableDeliveryAfterCurrentTurn(reason);
}

bool AppOutcomeProjectionHost::clearDurableDictationRecoveryAfterExternalDelivery() {
  return recovery_ != nullptr && recovery_->clearDurableDictationRecoveryAfterExternalDelivery();
}

bool AppOutcomeProjectionHost::purgeDurableDictationRecoveryForSecureInput() {
  return recovery_ != nullptr && recovery_->purgeDurableDictationRecoveryForSecureInput();
}

void AppOutcomeProjectionHost::markDelivered(const TurnReference& turn, std::string_view outcome) {
  TurnTimingRecorder::shared().markDelivered(turn.id, turn.generation, outcome);
}

// ---- AppOutcomeProjection ----

AppOutcomeProjection::AppOutcomeProjection(Dependencies dependencies)
    : d_(std::move(dependencies)),
      // The mode store belongs to the audio policy, which outlives this object.
      modes_(&d_.modes, [](ResponseModeStore*) {}),
      host_(d_.host),
      slip_({host_, modes_, d_.surfaces.delivery(), d_.environment, d_.clock, {}, d_.log}),
      writes_({host_, d_.fence, modes_, [&lane = d_.lane]() -> TextDeliveryControlLane& { return lane; },
               d_.surfaces.slip(), recentDeliveries_, d_.main, d_.clock, d_.log, d_.textOutcome}),
      sealed_({host_, d_.fence, modes_, d_.surfaces.delivery(), writes_, slip_, d_.environment, d_.clock, d_.log,
               d_.syntheticQA, d_.syntheticQAProjections}),
      projection_({host_, d_.fence, slip_, sealed_, d_.main, d_.log}) {
  // Must wait for the constructor body, since the ports use host_, modes_ and writes_. ports_ is
  // declared last and so destroyed first, before the members its callbacks reach through this.
  buildPorts();
  projection_.setSyntheticQA(d_.syntheticQAProjections);
}

AppOutcomeProjection::~AppOutcomeProjection() = default;

// buildPorts evaluates the surfaces' accessors, such as lastResponses, once per build, so what the
// owner's opening changed there reaches the ports only through a new build.
void AppOutcomeProjection::ownerOpened() { buildPorts(); }

void AppOutcomeProjection::buildPorts() {
  // Replaces the earlier ports object. The pasteboard's shared pointer has an empty deleter: it
  // owns nothing, and the pasteboard must outlive the ports.
  ports_ = std::make_unique<ResponseProjectionPorts>(ResponseProjectionPorts::Dependencies{
      d_.fence,
      modes_,
      [&lane = d_.lane]() -> TextDeliveryControlLane& { return lane; },
      std::shared_ptr<Pasteboard>(&d_.pasteboard, [](Pasteboard*) {}),
      [this](std::function<void(TargetReading)> done) { host_.captureTarget(std::move(done)); },
      d_.surfaces.slip(),
      d_.surfaces.lastResponses(),
      d_.surfaces.sensitiveSlot(),
      [this](AppState state, std::optional<std::string> detail) { host_.setState(state, std::move(detail)); },
      [&boundary = d_.secureInputBoundary] { boundary.activateSecureInputPrivacyBoundary(); },
      [&surfaces = d_.surfaces] { surfaces.recent().updateRecentResultMenu(); },
      d_.productEvents,
      d_.textOutcome,
      nullptr,
      [&clock = d_.clock] {
        // Uptime as a count of whole nanoseconds, not wall time: 1.5 seconds gives 1500000000.
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.uptime()).count());
      },
      d_.main,
      d_.log});
  // Needed after every build: the surfaces are given only a weak pointer to the ports, and the one
  // from an earlier build refers to the object just replaced.
  wireResponseDeliveryPorts(d_.surfaces.ports(), ports_->weakPtr(), writes_.weakPtr());
}

}  // namespace roridud
