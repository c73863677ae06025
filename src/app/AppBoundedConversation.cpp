/*
 * Connects the bounded conversation's controller to the application around it: the controller
 * calls this object as its host, and each host method passes the request to dictation, the audio
 * engine, the speech output or the session gate. configure() builds the bridge and starts the
 * periodic tick. A session transition recognised in a turn goes to the controller first, and what
 * it does not carry out is handed to the other receiver. Dictation and the privacy boundary are
 * plain pointers that stop() clears, so the host methods that use them also have an answer for
 * null. After stop(), configure() and newly scheduled work have no effect.
 */
#include "app/AppBoundedConversation.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/AppBoundedRecording.hpp"
#include "app/AppBoundedSessionGate.hpp"
#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/app/BoundedSessionsDictationNeighbour.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"
#include "dictation/DictationAudioEngine.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/TurnLedger.hpp"
#include "platform/SecureInputProbe.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "shell/InterfaceState.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

namespace {

// The pace at which configure() has the controller's tick() called, so whatever tick() checks can
// be noticed up to a second late.
constexpr auto kConversationTickInterval = std::chrono::seconds(1);

// Translates the boundary's reason into the arbiter's own enumeration. The switch has no default,
// which lets a compiler warn when a reason is added without a mapping; a value that matches no
// case ends as microphonePermissionRevoked.
BoundedSessionArbiter::PrivacyBoundaryReason conversationCoreReason(BoundedSessionPrivacyBoundaryReason reason) {
  using Core = BoundedSessionArbiter::PrivacyBoundaryReason;
  switch (reason) {
    case BoundedSessionPrivacyBoundaryReason::systemSleep: return Core::systemSleep;
    case BoundedSessionPrivacyBoundaryReason::screenLocked: return Core::screenLocked;
    case BoundedSessionPrivacyBoundaryReason::secureInput: return Core::secureInput;
    case BoundedSessionPrivacyBoundaryReason::microphonePermissionRevoked: break;
  }
  return Core::microphonePermissionRevoked;
}

}  // namespace

// The initialisers read d_ and not the parameter, which has already been moved from. The
// controller receives *this while this object is still being built, so it can keep the reference
// here but must not yet call host methods that rely on later members.
AppBoundedConversation::AppBoundedConversation(Dependencies dependencies)
    : d_(std::move(dependencies)),
      controller_(BoundedConversationAppController::make(*this, d_.main, lane_)),
      neighbour_(std::make_unique<BoundedSessionsDictationNeighbour>(d_.recording.dictationNeighbour(), controller_)),
      tick_(d_.clock, d_.main) {
  // Registers both callbacks the session gate uses for this kind. The first reports the
  // conversation as present from a pending start onwards, not just once the bridge leaves idle:
  // with phase idle, no turn and a start pending it still answers true. The second ends the
  // session named by the pill.
  d_.sessions.setSide(BoundedSessionArbiter::SessionKind::conversation,
                      {[this] {
                         const BoundedConversationAppController& conversation = *controller_;
                         return conversation.phase() != BoundedConversationBridgePhase::idle ||
                                conversation.turn().has_value() || conversation.pendingStart().has_value();
                       },
                       [this](const BoundedSessionArbiter::SessionID& sessionID) {
                         if (!stopped_) controller_->stopFromPill(sessionID.rawValue);
                       }});
}

AppBoundedConversation::~AppBoundedConversation() { stop(); }

BoundedSessionNeighbour& AppBoundedConversation::dictationNeighbour() { return *neighbour_; }

// Takes effect once: a second call, even with another owner, leaves the existing bridge in place,
// and a call after stop() builds nothing.
void AppBoundedConversation::configure(const std::string& ownerID) {
  if (bridge_ || stopped_) return;
  BoundedSessionArbiter::State state;
  state.ownerID = BoundedSessionArbiter::OwnerID{ownerID};
  // A new random boot identity for each bridge, so state from one run does not match that of
  // another.
  state.bootID = BoundedSessionArbiter::BootID{Uuid::random().lowercaseString()};
  state.authorityGeneration = controller_->authority();
  // Taken from the same clock that the bridge is given below, so that the first observation and
  // later ones lie on one time scale.
  state.lastObservedAt = BoundedSessionArbiterClock::instantFromUptime(d_.clock.uptime());
  bridge_ = std::make_unique<BoundedConversationAppBridge>(std::move(state), controller_->ports(),
                                                           BoundedConversationIdentitySource::random(),
                                                           BoundedSessionArbiterClock::uptimeOf(d_.clock));
  // The controller gets a bare pointer while bridge_ keeps ownership. It is attached before the
  // tick starts, so the first tick already finds a bridge.
  controller_->attachBridge(bridge_.get());
  (void)d_.sessions.ensurePill();
  // The timer holds the controller weakly: a tick that arrives after the controller is gone does
  // nothing, and the timer does not prolong its life.
  tick_.startRepeating(kConversationTickInterval, [weak = std::weak_ptr(controller_)] {
    if (auto controller = weak.lock()) controller->tick();
  });
}

// Can be called repeatedly, and the destructor relies on that. The flag is set first so that pill
// requests and delayed jobs arriving during the teardown are ignored; the timers go next, before
// the controller they would call is shut down.
void AppBoundedConversation::stop() {
  if (stopped_) return;
  stopped_ = true;
  tick_.stop();
  for (const auto& retry : retries_) retry.cancel();
  retries_.clear();
  d_.sessions.dismissPill(BoundedSessionArbiter::SessionKind::conversation);
  controller_->shutDown();
  // An empty job run synchronously on the lane waits for the work queued there before it, so that
  // work is finished when stop() returns.
  lane_.sync([] {});
  // Cleared last, so that host calls made while the controller shuts down can still reach
  // dictation and the boundary, for example to settle a turn.
  dictation_ = nullptr;
  boundary_ = nullptr;
}

// Offers the transition to the controller, then falls back to others_ when it was not carried out.
// A stopped conversation and a refused start skip the controller but still reach others_.
void AppBoundedConversation::projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition,
                                                             const TurnFinalResult& final,
                                                             const TurnReference& sourceTurn,
                                                             PrivacyEffectPermit permit) {
  // A start beside a recording (running, paused or starting) is refused before the bridge is asked.
  const bool startRefused = transition.transition && transition.transition->action == AgentLoopSessionAction::start &&
                            !d_.sessions.admitsStart(BoundedSessionArbiter::SessionKind::conversation);
  // Lends the caller's final result and turn to showResultSlip() for the length of the controller
  // call. They point at the arguments, so they are reset right after it; keeping them longer would
  // leave dangling pointers.
  slipFinal_ = &final;
  slipTurn_ = &sourceTurn;
  const bool carried =
      !stopped_ && !startRefused && controller_->projectConverseTransition(transition, final, sourceTurn, permit);
  slipFinal_ = nullptr;
  slipTurn_ = nullptr;
  if (carried) return;
  // A request the conversation does not carry out, made in its own turn, is refused to the slip and nothing more:
  // the turn completes without an answer and the conversation listens for the next one. A refusal that also ended
  // the conversation would tell the user it was not done while doing it.
  const std::optional<BoundedConversationTurnHandle> turn = controller_->turn();
  // Compares the turn the controller holds now, after it was asked, with the one the request came
  // from. A request from another turn is refused without touching the conversation's current turn.
  const bool ownTurn = !stopped_ && turn && BoundedConversationAppController::turnReference(*turn) == sourceTurn;
  if (others_ != nullptr) others_->projectUnifiedSessionTransition(transition, final, sourceTurn, permit);
  if (ownTurn) {
    // Copied into a string of its own, since the posted job runs after final may be gone. The raw
    // text wins; with rawText empty and finalText "stop it", the reply is begun with "stop it".
    std::string userText = final.rawText.empty() ? final.finalText : final.rawText;
    // Posted instead of called directly, so the reply begins after this call has returned. The
    // handle is copied, which ties the job to the turn seen here even if the controller has moved
    // on by then.
    d_.main.post([weak = std::weak_ptr(controller_), handle = *turn, userText = std::move(userText)]() mutable {
      auto controller = weak.lock();
      if (!controller) return;
      if (!controller->beginStandardReply(handle, std::move(userText), std::string(), std::nullopt)) {
        // If the controller does not accept the reply, the turn would have nothing left to
        // complete it, so the conversation is ended.
        controller->stopFailSafe(BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
      }
    });
  }
}

// Shows a line only while projectUnifiedSessionTransition() is inside the controller call; at
// other times slipFinal_ is null and the line is dropped. Checking slipFinal_ covers slipTurn_
// too, because both are set and cleared together.
void AppBoundedConversation::showResultSlip(std::string_view line) {
  if (resultSlip_ == nullptr || slipFinal_ == nullptr) return;
  const std::string& text = slipFinal_->rawText.empty() ? slipFinal_->finalText : slipFinal_->rawText;
  resultSlip_->projectUnifiedResultSlip(text, *slipFinal_, *slipTurn_, std::string(line));
}

BoundedSessionPrivacyBridges& AppBoundedConversation::recordingBridges() const { return d_.recording.privacyBridges(); }

// ---- The host: the application around the conversation ----

std::optional<TurnReference> AppBoundedConversation::activeSessionTurn() const {
  return dictation_ != nullptr ? dictation_->activeSessionTurn() : std::nullopt;
}

std::optional<PrivacyEffectPermit> AppBoundedConversation::activeVoiceTurnPrivacyPermit() const {
  return dictation_ != nullptr ? dictation_->activeVoiceTurnPrivacyPermit() : std::nullopt;
}

std::optional<TurnReference> AppBoundedConversation::pendingDictationTurn() const {
  if (dictation_ == nullptr || !dictation_->pendingDictation) return std::nullopt;
  return dictation_->pendingDictation->turn;
}

// Without a boundary no effect is accepted, whatever the permit says.
bool AppBoundedConversation::acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& turn) const {
  return boundary_ != nullptr && boundary_->acceptsPrivacyEffect(permit, turn);
}

// Without dictation this answers true, unlike captureModeIsDictation() below: a capture that
// cannot be ruled out counts as pending.
bool AppBoundedConversation::manualCapturePending() const {
  return dictation_ == nullptr || dictation_->pendingManualCapture().has_value();
}

bool AppBoundedConversation::captureModeIsDictation() const {
  return dictation_ != nullptr && dictation_->captureMode() == VoiceCaptureMode::dictation;
}

bool AppBoundedConversation::settleTurnDelivered(const TurnReference& turn,
                                                 std::optional<std::uint64_t> preservingGeneration) {
  if (dictation_ == nullptr) return false;
  // The ledger is cancelled only when it still stands at this turn's id and generation. If the
  // turn has generation 4 and the ledger has moved on to 5, the newer turn is left alone, yet
  // dictation is still asked to settle the old one.
  if (d_.turnLedger.isCurrent(turn.id, turn.generation)) d_.turnLedger.cancel();
  return dictation_->settleSessionTurn(turn, DictationController::Outcome::delivered, true, preservingGeneration);
}

// The counterpart of settleTurnDelivered() with the same ledger check, but the outcome is aborted
// and no generation is preserved.
bool AppBoundedConversation::settleTurnAborted(const TurnReference& turn) {
  if (dictation_ == nullptr) return false;
  if (d_.turnLedger.isCurrent(turn.id, turn.generation)) d_.turnLedger.cancel();
  return dictation_->settleSessionTurn(turn, DictationController::Outcome::aborted, true, std::nullopt);
}

void AppBoundedConversation::beginBoundedGatewayTurn(const TurnReference& turn, PrivacyEffectPermit permit) {
  if (dictation_ != nullptr) dictation_->beginBoundedConversationTurn(turn, permit);
}

void AppBoundedConversation::endCaptureMode() {
  if (dictation_ != nullptr) dictation_->endBoundedConversationCapture();
}

std::optional<BoundedConversationAppHost::CapturedAudio> AppBoundedConversation::finishCapturedAudio() {
  if (dictation_ == nullptr) return std::nullopt;
  auto snapshot = dictation_->finishCapturedAudio();
  if (!snapshot) return std::nullopt;
  // Copied before pcm16 is moved out on the next line, so the accessor still reads an intact
  // snapshot.
  Bytes unforwarded(snapshot->unforwardedPCM16().begin(), snapshot->unforwardedPCM16().end());
  return CapturedAudio{std::move(snapshot->pcm16), std::move(unforwarded)};
}

void AppBoundedConversation::handOffCommittedAudio(CapturedAudio audio, const TurnReference& turn,
                                                   std::uint64_t committedAtNanoseconds) {
  if (dictation_ == nullptr) return;
  dictation_->commitBoundedConversationAudio(std::move(audio.pcm16), audio.unforwardedPCM16, turn,
                                             committedAtNanoseconds);
}

void AppBoundedConversation::clearDictationUtterance() {
  if (dictation_ == nullptr) return;
  dictation_->resetStreamFlags();
  dictation_->clearUtterance();
}

void AppBoundedConversation::clearForwarding() {
  if (dictation_ != nullptr) dictation_->setForwarding(false);
}

BoundedConversationAppHost::FenceState AppBoundedConversation::privacyFence() const { return gate_.fence(); }

bool AppBoundedConversation::captureBlocked() const { return gate_.blocked(boundary_); }

// Meaningful once captureBlocked() is true. With no boundary and secure input off, capture is
// blocked and the reason comes out as microphonePermissionRevoked, the gate's last resort.
BoundedSessionArbiter::PrivacyBoundaryReason AppBoundedConversation::captureBlockReason() const {
  return gate_.reason(boundary_);
}

std::optional<std::uint64_t> AppBoundedConversation::captureAudioGeneration() const {
  return dictation_ != nullptr ? dictation_->captureAudioGeneration() : std::nullopt;
}

void AppBoundedConversation::setCaptureAudioGeneration(std::optional<std::uint64_t> generation) {
  if (dictation_ != nullptr) dictation_->setCaptureAudioGeneration(generation);
}

void AppBoundedConversation::setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) {
  if (dictation_ != nullptr) dictation_->setActiveCapturePrivacyPermit(permit);
}

std::uint64_t AppBoundedConversation::beginCaptureBuffer() { return d_.captureBuffer.begin(); }

void AppBoundedConversation::cancelCaptureBuffer(std::uint64_t generation) { d_.captureBuffer.cancel(generation); }

// False without dictation, so a caller has to treat the new buffer as not authorised to receive
// audio.
bool AppBoundedConversation::authorizeIngress(std::uint64_t bufferGeneration, PrivacyEffectPermit permit) {
  return dictation_ != nullptr && dictation_->authorizeCapturePCMIngress(permit, bufferGeneration, std::nullopt);
}

void AppBoundedConversation::revokeIngress() { d_.ingress.revoke(); }

void AppBoundedConversation::startEngineCapture(std::function<void(EngineStart)> completion) {
  // A failure is tested first, so the adopted flag counts only for a successful start. Adoption is
  // reported apart from a fresh start so the controller can tell that the capture was already
  // running.
  d_.engine.startCaptureAsync([completion = std::move(completion)](DictationAudioEngine::CaptureStartResult result) {
    if (result.failure) return completion(EngineStart::failed);
    completion(result.adoptedExistingCapture ? EngineStart::adoptedExisting : EngineStart::started);
  });
}

void AppBoundedConversation::cancelCapturePreparation() { (void)d_.engine.cancelCapturePreparation(); }

// The callback answers true for whatever receipt it is given: this host adds no condition of its
// own to the adoption.
void AppBoundedConversation::adoptCaptureForNewTurn() {
  (void)d_.engine.adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return true; });
}

void AppBoundedConversation::stopEngineCapture(std::function<void(bool)> completion) {
  d_.engine.stopCaptureAsync(std::nullopt, [completion = std::move(completion)](
                                               DictationAudioEngine::CaptureStopReceipt stop) {
    // Any readiness other than complete is reported as false, so a stop that was not fully
    // confirmed does not pass for a finished one.
    completion(stop.readiness == DictationAudioEngine::CaptureStopReceipt::Readiness::complete);
  });
}

void AppBoundedConversation::suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) {
  d_.speech.suspendForCapture(uptimeNanoseconds(), std::move(completion));
}

void AppBoundedConversation::releaseDelegatedVoiceItem() { d_.speech.cancelAgentVoiceCurrent(false); }

void AppBoundedConversation::resumeSpeechOutput() { d_.speech.resumeAfterCapture(); }

// Unlike resumeSpeechOutput(), this also resumes the agent voice monitor, and does so before the
// speech output.
void AppBoundedConversation::resumeAudioSurfaces() {
  d_.speech.resumeAgentVoiceMonitor();
  d_.speech.resumeAfterCapture();
}

void AppBoundedConversation::stopPlaybackForBargeIn(std::function<void(std::optional<std::uint64_t>)> completion) {
  d_.speechCoordinator.interruptForBargeIn(uptimeNanoseconds(), std::move(completion));
}

void AppBoundedConversation::resetFnGesture() {
  if (dictation_ != nullptr) dictation_->resetFnGesture();
}

// Takes the raw count of the clock's duration without converting it, so the result is in
// nanoseconds only as long as the clock's duration type is.
std::uint64_t AppBoundedConversation::uptimeNanoseconds() const {
  return static_cast<std::uint64_t>(d_.clock.uptime().count());
}

void AppBoundedConversation::after(std::chrono::milliseconds delay, std::function<void()> job) {
  if (stopped_) return;
  // Drops handles that have fired or been cancelled, so the list does not grow with each retry.
  // With three handles of which two have fired, one stays and the new one makes two.
  std::erase_if(retries_, [](const TimerHandle& retry) { return !retry.isActive(); });
  // The handle is kept so that stop() can cancel the job. The job captures this, and the flag is
  // read again when it fires because stop() may have come in between.
  retries_.push_back(d_.clock.scheduleAfter(delay, d_.main, [this, job = std::move(job)] {
    if (!stopped_) job();
  }));
}

void AppBoundedConversation::setStatus(AppState state, std::string_view detail) {
  d_.interfaceState.set(state, std::string(detail));
}

void AppBoundedConversation::applyPrivacyPill(
    const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection) {
  // The pill is shared with the recording, so the projection is filed under the conversation's
  // kind and the session gate can tell the two apart.
  d_.sessions.applyPill(BoundedSessionArbiter::SessionKind::conversation, projection);
}

void AppBoundedConversation::dismissPrivacyPill() {
  d_.sessions.dismissPill(BoundedSessionArbiter::SessionKind::conversation);
}

// ---- The privacy boundary's view ----

bool AppBoundedConversation::hasConversationBridge() const { return controller_->hasBridge(); }

bool AppBoundedConversation::hasBoundedConversationTurn() const { return controller_->turn().has_value(); }

void AppBoundedConversation::applyConversationPrivacyBoundary(std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                                              std::function<void()> done) {
  // Stays empty when no reason is given, and the controller is called all the same: it has to hear
  // that the boundary no longer names a reason. The completion is handed over to it and not called
  // here.
  std::optional<BoundedSessionArbiter::PrivacyBoundaryReason> core;
  if (reason) core = conversationCoreReason(*reason);
  controller_->applyPrivacyBoundary(core, std::move(done));
}

}  // namespace roridud
