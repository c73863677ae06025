/*
 * Carries out one host control at a time-limited authority and returns a receipt only after its
 * effect is proven. `operation` hops to the main executor, `apply` checks the turn and the privacy
 * epoch, and the control chosen by the proposal's kind does the work and ends in `commit`.
 * Refusals are thrown as protocol errors, so a control that throws leaves no receipt. Waits go
 * through `waits_`, which lets `stop` end them. Clipboard and paste writes also share the slot
 * `activeMutation_`, whose authority is asked again when the write happens. If an outcome stays
 * uncertain, `containUncertain` withdraws what the control still holds.
 */
#include "hostcontrol/UnifiedHostControlApplication.hpp"

#include <limits>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/Promise.hpp"
#include "foundation/Log.hpp"
#include "hostcontrol/LocalVoiceProfileResponse.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/StableRuntimeID.hpp"
#include "base/async/AsyncError.hpp"
#include "response/delivery/ResponseProjectionAuthority.hpp"
#include "response/envelope/model/LastResponseReprojectionPolicy.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "unifiedturn/UnifiedVoiceTurnServices.hpp"

namespace roridud {

namespace {

[[noreturn]] void refuse(std::string_view code) { throw AgentLoopProtocolError(code); }

// The control's own words for the modes (the store's raw value of the fully silent mode differs).
std::string_view controlValue(ResponseMode mode) {
  switch (mode) {
    case ResponseMode::automatic: return "auto";
    case ResponseMode::silent: return "silent";
    case ResponseMode::fullySilent: return "fully_silent";
  }
  // Reached only by a value outside the enumeration, which is then named as the quietest mode.
  return "fully_silent";
}

// Searches through `controlValue`, so the names that are read and the names that are reported
// cannot drift apart. The match is exact: "auto" gives automatic, while "Auto" or a missing value
// gives nothing.
std::optional<ResponseMode> controlMode(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (ResponseMode mode : {ResponseMode::automatic, ResponseMode::silent, ResponseMode::fullySilent}) {
    if (*value == controlValue(mode)) return mode;
  }
  return std::nullopt;
}

// The controls whose containment stops all speech: every one that starts, stops or changes spoken output.
bool containmentStopsSpeech(std::string_view kind) {
  // Copy, paste and the voice selections are not in this list: containing one of them leaves
  // speech that is playing alone.
  return kind == "response_mode.set" || kind == "response_mode.toggle" || kind == "speech.stop" ||
         kind == "last_response.speak" || kind == "last_response.stop_and_show" || kind == "voice_profile.preview" ||
         kind == "voice_profile.query";
}

TextDeliveryGenerationFence generationFence(const std::string& turnID, std::uint64_t generation) {
  // The cast keeps only the low 32 bits, so 4294967296 would become 0. Copy and paste, which build
  // this fence, first have `storedAnswer` refuse generations above 4294967295.
  return TextDeliveryGenerationFence{turnID, static_cast<std::uint32_t>(generation)};
}

}  // namespace

void UnifiedHostControlApplication::stop() {
  // The order matters: new controls are refused first, then a write still queued loses its
  // authority, and only then do the waits end. A control that resumes from its wait thus finds
  // both already in force.
  stopped_ = true;
  deactivateMutationAuthority();
  waits_.stop();
}

void UnifiedHostControlApplication::log(std::string_view line) const {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(std::string(line));
  }
}

// Hashes eight fields in a fixed order, with an empty string for each missing one, so every
// position keeps its meaning. A speech stop in generation 3 and epoch 5 joins its kind, "", the
// turn, "3", "5", "", "" and "". A state generation of 0 is written as "0" and so stays distinct
// from a missing one.
std::string UnifiedHostControlApplication::receiptID(const HostControlProposal& proposal, std::string_view turnID,
                                                     std::uint64_t generation, std::uint64_t epoch,
                                                     const std::optional<std::string>& resolvedValue,
                                                     std::optional<std::uint64_t> baseStateGeneration,
                                                     std::optional<std::uint64_t> resultStateGeneration) {
  const auto number = [](std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : std::string(); };
  const std::string fields[] = {proposal.kind(),          proposal.value().value_or(""), std::string(turnID),
                                std::to_string(generation), std::to_string(epoch),         resolvedValue.value_or(""),
                                number(baseStateGeneration), number(resultStateGeneration)};
  // The first field is laid down before the loop, which puts a separator only between fields:
  // seven for eight fields.
  std::string joined = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) joined += '\x1f' + fields[i];
  return "control-" + crypto::sha256Hex(std::string_view(joined)).substr(0, 32);
}

namespace {

// The control begins a job after the one that found the application alive (a spawned task starts at main's next
// turn): it looks again before it touches anything.
Task<HostControlReceipt> applyIfAlive(WeakPtr<UnifiedHostControlApplication> weak, HostControlProposal proposal,
                                      std::uint64_t generation, TurnReference expected, PrivacyEffectPermit permit,
                                      std::shared_ptr<HostControlEffectAuthority> authority) {
  UnifiedHostControlApplication* self = weak.get();
  if (self == nullptr) throw AgentLoopProtocolError("host_control_runtime_unavailable");
  Task<HostControlReceipt> applied = self->apply(std::move(proposal), generation, expected, permit, std::move(authority));
  co_return co_await std::move(applied);
}

}  // namespace

// The returned callable holds a weak pointer to this object and settles a promise from main, so
// its caller receives either the receipt or the very error the control threw.
ClosureHostControlAdapter::Operation UnifiedHostControlApplication::operation(TurnReference expected,
                                                                             PrivacyEffectPermit permit) {
  return [&main = d_.main, weak = weakFactory_.weakPtr(), expected, permit](
             HostControlProposal proposal, std::uint64_t generation, std::shared_ptr<HostControlEffectAuthority> authority,
             CancellationToken) -> Task<HostControlReceipt> {
    Promise<HostControlReceipt> done;
    Future<HostControlReceipt> receipt = done.future();
    main.post([&main, weak, expected, permit, proposal, generation, authority, done]() mutable {
      // The pointer is resolved only inside the posted job, because the object may have gone
      // between the call and this turn of main.
      UnifiedHostControlApplication* self = weak.get();
      if (self == nullptr) {
        (void)done.trySettle(Outcome<HostControlReceipt>::failure(
            std::make_exception_ptr(AgentLoopProtocolError("host_control_runtime_unavailable"))));
        return;
      }
      // The spawned task settles the same promise whether it succeeds or fails; without that the
      // caller would wait for ever.
      spawn<HostControlReceipt>(main, applyIfAlive(weak, proposal, generation, expected, permit, authority),
                                [done](Outcome<HostControlReceipt> outcome) mutable { (void)done.trySettle(std::move(outcome)); });
    });
    co_return co_await std::move(receipt);
  };
}

// Throws unless the session, the pending dictation and the permit all still belong to the expected
// turn. It has to be repeated after a suspension or a step that runs other code, since an earlier
// pass says nothing about the state afterwards.
void UnifiedHostControlApplication::authorize(const Call& call) const {
  const std::optional<TurnReference> session = d_.host.activeSessionTurn();
  const std::optional<PendingDictation>& pending = d_.host.pendingDictation();
  // The comparison is made in 64 bits: a call with generation 4294967297 does not pass for turn
  // generation 1, as it would if it were narrowed first.
  if (call.generation != std::uint64_t{call.expected.generation} || !session || *session != call.expected || !pending ||
      pending->turn != call.expected || !d_.host.acceptsPrivacyEffect(call.permit, call.expected)) {
    refuse("host_control_authority_revoked");
  }
}

HostControlReceipt UnifiedHostControlApplication::commit(const Call& call, std::optional<std::string> resolvedValue,
                                                         std::optional<std::uint64_t> base,
                                                         std::optional<std::uint64_t> result) const {
  // Braced initialisers are evaluated from left to right, so `receiptID` reads `resolvedValue`
  // before the next entry moves it away. Swapping the two would hash an emptied value.
  HostControlReceipt receipt{call.proposal,
                             call.generation,
                             true,
                             receiptID(call.proposal, call.turnID, call.generation, call.epoch, resolvedValue, base, result),
                             std::move(resolvedValue),
                             base,
                             result};
  // The controls reach this only after their own proof, so the authority is never told of a commit
  // for an effect that was refused.
  call.authority->commit(receipt);
  return receipt;
}

Task<HostControlReceipt> UnifiedHostControlApplication::apply(HostControlProposal proposal, std::uint64_t generation,
                                                              TurnReference expected, PrivacyEffectPermit privacyPermit,
                                                              std::shared_ptr<HostControlEffectAuthority> effectAuthority) {
  if (UnifiedVoiceTurnSyntheticQA* qa = d_.syntheticQA ? d_.syntheticQA() : nullptr) {
    // The synthetic QA mode has a host-control adapter of its own; reaching this one is a fault of the campaign.
    qa->noteProhibitedEffect("ownerStateMutation");
    qa->failSyntheticQA("production_host_control_attempted");
    refuse("synthetic_host_control_boundary_violated");
  }
  // Looked at here because a control posted before `stop` can still arrive after it.
  if (stopped_) refuse("host_control_runtime_unavailable");
  // The epoch stays 0 only until the fence is read below. The proposal has been moved into `call`,
  // so everything after this reads it from there.
  Call call{std::move(proposal), generation, expected, privacyPermit, std::move(effectAuthority), expected.idString(), 0};
  authorize(call);
  // Read once and kept in `call`: the receipt identifier is built from the epoch the control
  // started under, even if the control then waits.
  const std::optional<std::uint64_t> epoch = d_.fence->acceptedEpoch(privacyPermit);
  if (!epoch) refuse("host_control_authority_revoked");
  call.epoch = *epoch;
  // Installed before the dispatch, so it is in place when a control begins its effect. It captures
  // copies rather than `call`, which lives in this coroutine's frame and may be gone by the time
  // the posted job runs.
  call.authority->installUncertaintyHandler(
      [&main = d_.main, weak = weakFactory_.weakPtr(), proposal = call.proposal, generation, expected, privacyPermit] {
        main.post([weak, proposal, generation, expected, privacyPermit] {
          if (UnifiedHostControlApplication* self = weak.get()) {
            self->containUncertain(proposal, generation, expected, privacyPermit);
          }
        });
      });

  // The controls take `call` by reference. Awaiting each of them right here keeps this frame, and
  // with it `call` and `kind`, alive until the control has finished.
  const std::string& kind = call.proposal.kind();
  if (kind == "response_mode.set") {
    const std::optional<ResponseMode> target = controlMode(call.proposal.value());
    // A missing or unknown value must stop here: an empty target means "toggle" to `setMode`, so
    // letting it through would change the mode instead of refusing.
    if (!target) refuse("host_control_value_invalid");
    co_return co_await setMode(call, target);
  }
  if (kind == "response_mode.toggle") co_return co_await setMode(call, std::nullopt);
  if (kind == "speech.stop") co_return co_await stop(call);
  if (kind == "last_response.copy") co_return co_await copy(call);
  if (kind == "last_response.paste") co_return co_await paste(call);
  if (kind == "last_response.stop_and_show") co_return co_await stopAndShow(call);
  if (kind == "last_response.speak") co_return co_await speakAgain(call);
  if (kind == "voice_profile.select") co_return co_await selectOwnerVoice(call, false);
  if (kind == "voice_profile.toggle") co_return co_await selectOwnerVoice(call, true);
  if (kind == "voice_profile.session_select") co_return co_await selectSessionVoice(call);
  if (kind == "voice_profile.preview") co_return co_await previewVoice(call);
  if (kind == "voice_profile.query") co_return co_await queryVoice(call);
  // An unknown kind ends here without an effect having begun.
  refuse("host_control_unsupported");
}

// ---- Response mode and speech ----

Task<AudioPolicyTransitionReceipt> UnifiedHostControlApplication::stopSpeech() {
  Promise<AudioPolicyTransitionReceipt> done;
  Future<AudioPolicyTransitionReceipt> receipt = done.future();
  // Without a stop port the answer is "unproven" at once, so callers refuse instead of waiting for
  // a report that cannot come.
  if (!d_.explicitStop) {
    (void)done.trySettle(Outcome<AudioPolicyTransitionReceipt>::success(
        AudioPolicyTransitionReceipt{AudioPolicyTransitionReceipt::Kind::unproven, std::nullopt}));
  } else {
    d_.explicitStop([done](AudioPolicyTransitionReceipt r) mutable {
      (void)done.trySettle(Outcome<AudioPolicyTransitionReceipt>::success(r));
    });
  }
  // Waiting through the scope, not on the future itself, is what lets `stop` end a control whose
  // audio report is still outstanding.
  WaitScope::Wait<AudioPolicyTransitionReceipt> stopped = waits_.wait(std::move(receipt));
  co_return co_await stopped;
}

Task<bool> UnifiedHostControlApplication::applyModeAndObserveBoundary(ResponseModeSnapshot snapshot) {
  // With nothing to apply the mode to, the audible side cannot be shown to follow, which counts as
  // a failure even for the automatic mode.
  if (!d_.applyCommittedResponseMode) co_return false;
  if (snapshot.mode == ResponseMode::automatic) {
    // Lifting silence needs no physical proof.
    d_.applyCommittedResponseMode(snapshot, {});
    co_return true;
  }
  Promise<AudioPolicyTransitionReceipt> done;
  Future<AudioPolicyTransitionReceipt> observed = done.future();
  d_.applyCommittedResponseMode(snapshot, [done](AudioPolicyTransitionReceipt r) mutable {
    (void)done.trySettle(Outcome<AudioPolicyTransitionReceipt>::success(r));
  });
  WaitScope::Wait<AudioPolicyTransitionReceipt> applied = waits_.wait(std::move(observed));
  const AudioPolicyTransitionReceipt receipt = co_await applied;
  // What still plays is allowed by the new mode: its audio side holds as well as after a mute.
  co_return receipt.kind != AudioPolicyTransitionReceipt::Kind::unproven;
}

Task<HostControlReceipt> UnifiedHostControlApplication::setMode(const Call& call, std::optional<ResponseMode> target) {
  // This snapshot is the base of the whole change: the toggle is worked out from it, the store's
  // write receives it, and the receipt reports its generation. A toggle from automatic at
  // generation 4 targets silent and commits with base 4 and the generation the store returned.
  const ResponseModeSnapshot current = d_.modes.snapshot();
  if (!target) {
    // The toggle never leaves the fully silent mode.
    target = current.mode == ResponseMode::automatic ? ResponseMode::silent
             : current.mode == ResponseMode::silent  ? ResponseMode::automatic
                                                     : ResponseMode::fullySilent;
  }
  // The authority learns the resolved target before the effect begins; for a toggle the proposal
  // alone does not name it.
  call.authority->bindResolvedEffect(controlValue(*target), controlValue(current.mode), current.generation);
  call.authority->beginEffect();
  // The catch block only leaves this empty. C++ does not allow `co_await` inside a handler, and
  // the fallback has to be awaited, so the failure is dealt with after the try.
  std::optional<ResponseModeSnapshot> committed;
  try {
    committed = d_.modes.set(*target, current);
  } catch (...) {
  }
  if (!committed) {
    // After a failed write the store has fallen back to fully silent: the audible side follows it.
    (void)co_await applyModeAndObserveBoundary(d_.modes.snapshot());
    refuse("host_control_persistence_failed");
  }
  // The store has already taken the new mode at this point and keeps it; what a refusal withholds
  // is the receipt.
  if (!co_await applyModeAndObserveBoundary(*committed)) refuse("host_control_physical_mute_unproven");
  // Another change may have been committed during the wait, and then the receipt would report a
  // mode that no longer holds.
  if (d_.modes.snapshot() != *committed) refuse("host_control_commit_mismatch");
  co_return commit(call, std::string(controlValue(*target)), current.generation, committed->generation);
}

Task<HostControlReceipt> UnifiedHostControlApplication::stop(const Call& call) {
  call.authority->beginEffect();
  const AudioPolicyTransitionReceipt receipt = co_await stopSpeech();
  // Stricter than `stopAndShow`: only silence counts here, whereas that control refuses only an
  // unproven stop.
  if (receipt.kind != AudioPolicyTransitionReceipt::Kind::muted &&
      receipt.kind != AudioPolicyTransitionReceipt::Kind::alreadySilent) {
    refuse("host_control_physical_mute_unproven");
  }
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

// ---- The last answer ----

ResponseEnvelope UnifiedHostControlApplication::storedAnswer(const Call& call, bool needs32BitGeneration) const {
  std::optional<ResponseEnvelope> envelope = d_.lastResponse ? d_.lastResponse() : std::nullopt;
  // A secret answer is refused with the same code as a missing one, so the caller cannot tell the
  // two apart.
  if (!envelope || envelope->sensitivity() == ResponseSensitivity::secret ||
      (needs32BitGeneration && call.generation > std::numeric_limits<std::uint32_t>::max())) {
    refuse("host_control_last_response_unavailable");
  }
  return std::move(*envelope);
}

std::shared_ptr<HostControlMutationAuthority> UnifiedHostControlApplication::beginMutation(const Call& call) {
  // One write authority is active at a time. Starting a new one deactivates the one before, so an
  // earlier write that is still queued fails its check when its turn comes.
  auto authority = std::make_shared<HostControlMutationAuthority>(
      HostControlMutationAuthority::Binding{call.proposal.kind(), call.turnID, call.generation, call.permit});
  if (activeMutation_) activeMutation_->deactivate();
  activeMutation_ = authority;
  return authority;
}

void UnifiedHostControlApplication::endMutation(const std::shared_ptr<HostControlMutationAuthority>& authority) {
  // The control's own authority is always ended, but the slot is cleared only if it still holds
  // that one; a newer control may have taken it during the wait.
  authority->deactivate();
  if (activeMutation_ == authority) activeMutation_.reset();
}

void UnifiedHostControlApplication::deactivateMutationAuthority() {
  if (auto authority = std::exchange(activeMutation_, nullptr)) authority->deactivate();
}

std::function<bool()> UnifiedHostControlApplication::mutationCheck(
    const Call& call, std::shared_ptr<HostControlMutationAuthority> authority) const {
  // Runs on the lane's queue: the fence under its lock first, then the permit under its own.
  return [fence = d_.fence, authority = std::move(authority),
          expected = HostControlMutationAuthority::Binding{call.proposal.kind(), call.expected.idString(),
                                                           call.generation, call.permit}] {
    // Both questions are asked when the write is about to happen, not when it is queued. The
    // lambda owns its fence, authority and binding, so it needs neither the control's frame nor
    // this object.
    return fence->acceptedEpoch(expected.privacyPermit).has_value() && authority->admits(expected);
  };
}

Task<HostControlReceipt> UnifiedHostControlApplication::copy(const Call& call) {
  const ResponseEnvelope envelope = storedAnswer(call, true);
  call.authority->beginEffect();
  std::shared_ptr<HostControlMutationAuthority> mutation = beginMutation(call);
  // Starting from "failed" means that a missing clipboard port ends in the refusal below without a
  // branch of its own.
  ExplicitClipboardCopyOutcome outcome = ExplicitClipboardCopyOutcome::failed;
  if (d_.copyToClipboard) {
    Promise<ExplicitClipboardCopyOutcome> done;
    Future<ExplicitClipboardCopyOutcome> copied = done.future();
    d_.copyToClipboard(envelope.canonicalText(), generationFence(call.turnID, call.generation),
                       mutationCheck(call, mutation), [done](ExplicitClipboardCopyOutcome o) mutable {
                         (void)done.trySettle(Outcome<ExplicitClipboardCopyOutcome>::success(o));
                       });
    WaitScope::Wait<ExplicitClipboardCopyOutcome> copying = waits_.wait(std::move(copied));
    outcome = co_await copying;
  }
  // Ended before the outcome is judged, so refusal and success both leave the slot clean. When
  // `stop` cancels the wait this line is skipped, but `stop` has then already deactivated the
  // authority.
  endMutation(mutation);
  if (outcome != ExplicitClipboardCopyOutcome::copied) refuse("host_control_clipboard_unproven");
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

Task<HostControlReceipt> UnifiedHostControlApplication::paste(const Call& call) {
  const ResponseEnvelope envelope = storedAnswer(call, true);
  const std::optional<TargetFingerprint> target = d_.pendingTarget ? d_.pendingTarget() : std::nullopt;
  // Target and lane are checked before the effect begins, so this refusal leaves nothing uncertain
  // behind.
  if (!target || !d_.lane) refuse("host_control_last_response_unavailable");
  call.authority->beginEffect();
  std::shared_ptr<HostControlMutationAuthority> mutation = beginMutation(call);
  // Only text marked as generated gets the narrower direct-only policy; every other source,
  // including none, is delivered under the fidelity policy.
  const TextDeliveryMutationPolicy policy = envelope.textMutationSource() == ResponseTextMutationSource::generatedArtifact
                                                ? TextDeliveryMutationPolicy::generatedCertifiedDirectOnly
                                                : TextDeliveryMutationPolicy::fidelityArtifact;
  Promise<TextDeliveryLaneOutcome> done;
  Future<TextDeliveryLaneOutcome> delivered = done.future();
  d_.lane().submit(envelope.canonicalText(), StableRuntimeID<VoiceTurnIDScope>("control_" + call.turnID), target,
                   generationFence(call.turnID, call.generation), policy, kPasteDeadlineSeconds,
                   mutationCheck(call, mutation), [done](TextDeliveryLaneOutcome o) mutable {
                     (void)done.trySettle(Outcome<TextDeliveryLaneOutcome>::success(std::move(o)));
                   });
  WaitScope::Wait<TextDeliveryLaneOutcome> pasting = waits_.wait(std::move(delivered));
  const TextDeliveryLaneOutcome outcome = co_await pasting;
  // Reported before the result is judged, so a paste that is refused below is passed on as well.
  if (d_.textOutcome) d_.textOutcome(outcome);
  endMutation(mutation);
  // Anything short of "sent" is refused, because a receipt would otherwise claim a paste that was
  // never shown to happen.
  if (outcome.authoritativeInjection().pasteResult != TextInjectorResult::sent) refuse("host_control_paste_unproven");
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

Task<HostControlReceipt> UnifiedHostControlApplication::stopAndShow(const Call& call) {
  // This control takes no argument; a proposal that carries one is refused before anything is
  // stopped.
  if (call.proposal.value()) refuse("host_control_last_response_unavailable");
  // Read before the wait: if the mode moves from generation 7 to 8 while speech stops, the plan
  // still carries 7.
  const std::uint64_t modeGeneration = d_.modes.snapshot().generation;
  // The 32-bit limit is not asked for, since this control builds no delivery fence from the
  // generation.
  const ResponseEnvelope envelope = storedAnswer(call, false);
  authorize(call);
  call.authority->beginEffect();
  const AudioPolicyTransitionReceipt stopped = co_await stopSpeech();
  if (stopped.kind == AudioPolicyTransitionReceipt::Kind::unproven) refuse("host_control_physical_mute_unproven");
  // The stop may have taken a while, and the turn can have ended or changed meanwhile. Without
  // this second look the answer could be shown for a turn that no longer owns the session.
  authorize(call);
  ResponseDeliveryPlan plan;
  plan.speech = ResponseSpeechProjection::none;
  plan.text = ResponseTextProjection::resultSlip();
  plan.earcon = ResponseEarconProjection::none;
  plan.retention = ResponseRetentionPlan::ephemeral;
  plan.modeGeneration = modeGeneration;
  if (!d_.reproject) refuse("host_control_text_projection_unavailable");
  const ResponseDeliveryDispatchResult shown = d_.reproject(envelope, plan);
  const auto* handle = std::get_if<ResponseDeliveryHandle>(&shown);
  // As with a spoken answer, only a handle whose authority covers this envelope proves that the
  // slip was projected.
  if (handle == nullptr || !handle->authority || !handle->authority->authorizes(envelope)) {
    refuse("host_control_text_projection_unavailable");
  }
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

// ---- Hearing the last answer again ----

void UnifiedHostControlApplication::cancelSpeechObservation() {
  // Speech can be awaited here or by a local voice reply, so both are cancelled. The slot is
  // emptied first, so code set off by the cancel does not find the old entry.
  if (auto speech = std::exchange(activeSpeech_, std::nullopt)) speech->observation->cancel();
  if (d_.localResponses != nullptr) d_.localResponses->cancelObservation();
}

Task<HostControlReceipt> UnifiedHostControlApplication::speakAgain(const Call& call) {
  const ResponseModeSnapshot mode = d_.modes.snapshot();
  std::optional<VoiceProfileID> voice;
  // No value means no voice override, and `voice` stays empty; a value that names no known profile
  // is refused, not ignored.
  if (call.proposal.value()) {
    voice = fromRawValue<VoiceProfileID>(*call.proposal.value());
    if (!voice) refuse("host_control_value_invalid");
  }
  std::optional<ResponseEnvelope> envelope = d_.lastResponse ? d_.lastResponse() : std::nullopt;
  // Every port needed further down is checked before a permit exists, so this refusal has nothing
  // to undo.
  if (!envelope || !d_.issueSpeechPermit || !d_.observeSpeech || !d_.registrations || !d_.reproject ||
      !d_.acceptedPhysicalFnBoundaryGeneration) {
    refuse("host_control_speech_unavailable");
  }
  const std::optional<ResponseDeliveryPlan> plan = LastResponseReprojectionPolicy::speechPlan(*envelope, mode);
  const std::optional<Uuid> answerTurnID = Uuid::parse(envelope->turnID());
  // The answer's own turn and generation are tested here, not the call's: the identifier must
  // parse as a UUID and the generation must fit the 32-bit cast used for `answerTurn`.
  if (!plan || !answerTurnID || envelope->generation() > std::numeric_limits<std::uint32_t>::max()) {
    refuse("host_control_speech_unavailable");
  }
  // Taken before the permit is issued and compared afterwards, so an fn press in between is
  // noticed: 12 here and 13 below means refusal.
  const std::uint64_t boundary = d_.acceptedPhysicalFnBoundaryGeneration();
  std::shared_ptr<TurnVoiceAudioPermit> permit = d_.issueSpeechPermit(*envelope, mode, call.permit, voice, boundary);
  if (!permit) refuse("host_control_speech_unavailable");
  // The voice selection is registered under the turn that produced the answer, which need not be
  // the turn now asking to hear it.
  const TurnReference answerTurn{*answerTurnID, static_cast<std::uint32_t>(envelope->generation()), TurnMode::agent};
  // `CleanUp` does not exist yet, so each exit from here to its declaration has to revoke the
  // permit by hand.
  try {
    authorize(call);
  } catch (...) {
    permit->revoke();
    throw;
  }
  if (d_.acceptedPhysicalFnBoundaryGeneration() != boundary) {
    // A physical fn gesture crossed the boundary while the permit was issued.
    permit->revoke();
    refuse("host_control_authority_revoked");
  }
  const std::string correlationID = "response_" + envelope->responseID();
  // Observing starts before the reprojection, so the outcome of short speech is not missed. The
  // identifier is "response_" followed by the answer's own.
  std::optional<ExactSpeechOutcomeObservation> observed = d_.observeSpeech(correlationID, kSpeechObservationSeconds);
  if (!observed) {
    permit->revoke();
    refuse("host_control_speech_observer_unavailable");
  }
  auto observation = std::make_shared<ExactSpeechOutcomeObservation>(std::move(*observed));
  const std::string responseID = envelope->responseID();
  d_.registrations->setSelection(responseID, PendingResponseVoices::Selection{answerTurn, voice, std::nullopt});
  d_.registrations->setPermit(responseID, permit);
  const Uuid token = Uuid::random();
  activeSpeech_ = SpeechObservation{token, correlationID, observation};

  // Whatever way the control ends from here, nothing of it outlives it.
  struct CleanUp {
    UnifiedHostControlApplication& self;
    Uuid token;
    std::string responseID;
    std::shared_ptr<ExactSpeechOutcomeObservation> observation;
    std::shared_ptr<TurnVoiceAudioPermit> permit;
    ~CleanUp() {
      observation->cancel();
      // The token check leaves the slot alone if a later control has put its own observation there
      // during the wait.
      if (self.activeSpeech_ && self.activeSpeech_->token == token) self.activeSpeech_.reset();
      self.d_.registrations->remove(responseID);
      // This also runs after success: the permit serves this one hearing and must not stay usable.
      // The guard therefore has to live until the coroutine's end, past the wait.
      permit->revoke();
    }
  } cleanUp{*this, token, responseID, observation, permit};

  // The effect begins only once permit, observation, registrations and clean-up are in place; the
  // refusals before this point happen with no effect started.
  call.authority->beginEffect();
  const ResponseDeliveryDispatchResult delivered = d_.reproject(*envelope, *plan);
  const auto* handle = std::get_if<ResponseDeliveryHandle>(&delivered);
  if (handle == nullptr || !handle->authority || !handle->authority->authorizes(*envelope)) {
    refuse("host_control_speech_unavailable");
  }
  // No cancel callback is passed, because `CleanUp` cancels the observation when the coroutine
  // unwinds.
  WaitScope::Wait<ExactSpeechPhysicalOutcome> hearing = waits_.wait(observedOutcome(observation));
  const ExactSpeechPhysicalOutcome heard = co_await hearing;
  // Only fully spoken speech leads to a receipt. Partial output has its own code, since repeating
  // the control would then play a beginning that was already heard.
  switch (heard.kind) {
    case ExactSpeechPhysicalOutcome::Kind::spoken: break;
    case ExactSpeechPhysicalOutcome::Kind::interruptedAfterFirstSample:
      refuse("host_control_speech_incomplete_after_output");
    case ExactSpeechPhysicalOutcome::Kind::cancelled: throw Error<AsyncError>(AsyncError::cancelled);
    case ExactSpeechPhysicalOutcome::Kind::notSpoken:
    case ExactSpeechPhysicalOutcome::Kind::unproven:
    case ExactSpeechPhysicalOutcome::Kind::timedOut: refuse("host_control_speech_physical_unproven");
  }
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

// ---- Containment ----

void UnifiedHostControlApplication::containUncertain(const HostControlProposal& proposal, std::uint64_t generation,
                                                     const TurnReference& expected, PrivacyEffectPermit privacyPermit) {
  // This runs as a later job on main, so the session may belong to another turn by now; in that
  // case nothing is touched, and the new turn keeps its speech and writes.
  const std::optional<TurnReference> session = d_.host.activeSessionTurn();
  if (!session || *session != expected) return;
  // The active write may belong to a different control of the same turn. It is withdrawn only if
  // it matches the uncertain one in kind, turn, generation and permit.
  if (activeMutation_ &&
      activeMutation_->admits({proposal.kind(), expected.idString(), generation, privacyPermit})) {
    deactivateMutationAuthority();
  }
  cancelSpeechObservation();
  // The stop's report is dropped: containment issues no receipt, so there is nothing left to prove
  // to a caller.
  if (containmentStopsSpeech(proposal.kind()) && d_.explicitStop) d_.explicitStop([](AudioPolicyTransitionReceipt) {});
  log("本地控制结果不确定，已收束：" + proposal.kind());
}

}  // namespace roridud
