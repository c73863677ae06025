// The voice-profile controls of UnifiedHostControlApplication: the owner's
// voice chosen or toggled (bound to the preference revision it produced), a
// bounded conversation's own voice, a spoken sample of a voice, and the voice
// in use named. What the user hears or reads about them is a local answer
// (LocalVoiceProfileResponse).

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/async/Clock.hpp"
#include "hostcontrol/LocalVoiceProfileResponse.hpp"
#include "hostcontrol/UnifiedHostControlApplication.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "speech/VoiceProfileControlPresentation.hpp"
#include "speech/model/VoiceProfileAvailability.hpp"

namespace roridud {

namespace {

// Being noreturn, it lets callers dereference an optional or a pointer straight after the check
// that calls it.
[[noreturn]] void refuseVoice(std::string_view code) {
  throw AgentLoopProtocolError(code);
}

// An absent value gives an empty result instead of throwing, so each control picks its own refusal
// code for it.
std::optional<VoiceProfileID>
controlVoice(const std::optional<std::string> &value) {
  if (!value)
    return std::nullopt;
  return fromRawValue<VoiceProfileID>(*value);
}

// The result points into the snapshot's own profile list, so the snapshot must outlive it. Callers
// keep theirs in a named local, which stays in the coroutine frame across their co_await. Null
// means the snapshot does not list that voice.
const AppVoiceRuntime::MenuProfile *
menuProfile(const AppVoiceRuntime::MenuSnapshot &snapshot, VoiceProfileID id) {
  for (const AppVoiceRuntime::MenuProfile &profile : snapshot.profiles) {
    if (profile.id == id)
      return &profile;
  }
  return nullptr;
}

} // namespace

// Returning normally also proves that the local responses and the clock are set, which is why the
// controls below use both without a check. Each control calls this before beginEffect, so a
// refusal here changes nothing.
AppVoiceRuntime &UnifiedHostControlApplication::voiceRuntime() const {
  // The owner's voices exist once the store has opened; before that nothing
  // about voices can be done or said.
  AppVoiceRuntime *runtime = d_.voices ? d_.voices() : nullptr;
  if (runtime == nullptr || d_.localResponses == nullptr ||
      d_.clock == nullptr) {
    refuseVoice("host_control_voice_unavailable");
  }
  return *runtime;
}

void UnifiedHostControlApplication::recordVoiceEvent(
    SignedAppObserverV2EventName event,
    SignedAppObserverV2Attributes attributes) const {
  if (!d_.productEvents.loaded())
    return;
  // Every event recorded here is a success: callers get this far only after their effect and any
  // reply have completed, since a refusal leaves by exception.
  attributes.success = true;
  d_.productEvents.record(event, std::nullopt, attributes);
}

namespace {

// The attributes of a voice host control's event.
SignedAppObserverV2Attributes
voiceEventAttributes(std::string action, std::optional<std::string> outcome,
                     std::optional<std::string> reason,
                     std::optional<std::string> scope, std::string profile) {
  // Fields passed as nullopt stay empty in the event; the preview, for example, fills only the
  // action and the voice.
  SignedAppObserverV2Attributes attributes;
  attributes.action = std::move(action);
  attributes.outcome = std::move(outcome);
  attributes.reason = std::move(reason);
  attributes.selectionScope = std::move(scope);
  attributes.voiceProfile = std::move(profile);
  return attributes;
}

} // namespace

LocalVoiceProfileResponse::Request UnifiedHostControlApplication::localReply(
    const Call &call, std::string text, std::optional<VoiceProfileID> profile,
    std::optional<VoiceProfileID> sessionOverride, bool awaitPhysicalSpeech,
    ResponseSurfaceOverride surface) {
  // Initialized by position, so the order must follow the fields of Request. Turn and permit come
  // from the call, which ties the reply to the turn that asked for it.
  return {
      std::move(text),     profile, sessionOverride, call.expected, call.permit,
      awaitPhysicalSpeech, true,    surface};
}

// Runs in a fixed order: pick the target, bind the expected change, write the preference, read it
// back, then notify, reply and commit. The call is held by reference across the suspension, so the
// caller must keep it alive until the task ends.
Task<HostControlReceipt>
UnifiedHostControlApplication::selectOwnerVoice(const Call &call, bool toggle) {
  std::optional<VoiceProfileID> target;
  if (!toggle) {
    target = controlVoice(call.proposal.value());
    if (!target)
      refuseVoice("host_control_value_invalid");
  }
  AppVoiceRuntime &runtime = voiceRuntime();
  const AppVoiceRuntime::MenuSnapshot before = runtime.menuSnapshot();
  if (toggle) {
    // Takes the first certified voice in snapshot order that is not the selected one. With A
    // selected, B not certified and C certified, the toggle lands on C; from C it returns to A.
    for (const AppVoiceRuntime::MenuProfile &profile : before.profiles) {
      if (profile.availability == VoiceProfileAvailability::certified &&
          profile.id != before.selectedID) {
        target = profile.id;
        break;
      }
    }
    if (!target)
      refuseVoice("host_control_voice_alternative_unavailable");
  }
  const std::string value(rawValue(*target));
  // The receipt proves the exact preference revision the choice produced.
  call.authority->bindResolvedEffect(value, rawValue(before.selectedID),
                                     before.preferenceRevision);
  // Refusals above this point leave the preference untouched. The binding comes first because it
  // needs the selection and revision from before the write.
  call.authority->beginEffect();
  try {
    (void)runtime.selectOwnerProfile(*target, d_.clock->wallNow());
  } catch (...) {
    // Whatever the write threw, the control reports this one code.
    refuseVoice("host_control_persistence_failed");
  }
  if (d_.voiceSelectionDidChange)
    d_.voiceSelectionDidChange();
  // A second snapshot is needed because the first still holds the old selection and revision. The
  // check below confirms the write took hold before the menu, the event and the receipt rely on
  // it.
  const AppVoiceRuntime::MenuSnapshot after = runtime.menuSnapshot();
  const AppVoiceRuntime::MenuProfile *chosen = menuProfile(after, *target);
  if (after.selectedID != *target || chosen == nullptr)
    refuseVoice("host_control_commit_mismatch");
  if (d_.updateMenuVoice)
    d_.updateMenuVoice(after,
                       d_.modes.snapshot().mode == ResponseMode::automatic);
  const VoiceProfileControlPresentation presentation(
      *chosen, VoiceSelectionScope::owner);
  // A voice that cannot speak yet says so in text; a toggle only ever lands on
  // a certified voice.
  if (!toggle && !presentation.rendererReady) {
    Task<void> reply = d_.localResponses->deliver(
        localReply(call, presentation.selectionDetail, std::nullopt,
                   std::nullopt, false, ResponseSurfaceOverride::text));
    co_await std::move(reply);
  }
  recordVoiceEvent(SignedAppObserverV2EventName::voicePreference,
                   voiceEventAttributes(
                       "select", presentation.observerOutcome,
                       std::string(rawValue(chosen->availability)), "owner",
                       value));
  // The receipt spans both revisions: if the snapshots read 7 and then 8, it is committed with
  // base 7 and result 8.
  co_return commit(call, value, before.preferenceRevision,
                   after.preferenceRevision);
}

// The choice lives only in this object's memory and leaves the owner's stored preference alone.
Task<HostControlReceipt>
UnifiedHostControlApplication::selectSessionVoice(const Call &call) {
  const std::optional<VoiceProfileID> target =
      controlVoice(call.proposal.value());
  if (!target)
    refuseVoice("host_control_session_voice_unavailable");
  const std::optional<BoundedConversationTurnHandle> handle =
      d_.boundedConversationTurn ? d_.boundedConversationTurn() : std::nullopt;
  // The calling turn must be the conversation's current one, so a turn that has been superseded
  // cannot change its voice.
  if (!handle || handle->turnReference() != call.expected)
    refuseVoice("host_control_session_voice_unavailable");
  AppVoiceRuntime &runtime = voiceRuntime();
  call.authority->beginEffect();
  // Replaces any earlier override. Storing the conversation's identifier lets queryVoice ignore
  // the choice once another conversation is running.
  sessionVoice_ = SessionVoiceOverride{handle->conversationID, *target};
  if (!sessionVoice_ ||
      sessionVoice_->conversationID != handle->conversationID ||
      sessionVoice_->profileID != *target) {
    refuseVoice("host_control_commit_mismatch");
  }
  const AppVoiceRuntime::MenuSnapshot snapshot = runtime.menuSnapshot();
  const AppVoiceRuntime::MenuProfile *chosen = menuProfile(snapshot, *target);
  if (chosen == nullptr)
    refuseVoice("host_control_commit_mismatch");
  const VoiceProfileControlPresentation presentation(
      *chosen, VoiceSelectionScope::session);
  if (!presentation.rendererReady) {
    Task<void> reply = d_.localResponses->deliver(
        localReply(call, presentation.selectionDetail, std::nullopt,
                   std::nullopt, false, ResponseSurfaceOverride::text));
    co_await std::move(reply);
  }
  // No preference revision was produced, so there is no resolved value or state generation to
  // bind.
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

// Plays a sample without changing the owner's choice or the session override.
Task<HostControlReceipt>
UnifiedHostControlApplication::previewVoice(const Call &call) {
  const std::optional<VoiceProfileID> target =
      controlVoice(call.proposal.value());
  if (!target)
    refuseVoice("host_control_voice_unavailable");
  AppVoiceRuntime &runtime = voiceRuntime();
  // A trial run whose result is discarded: only whether it throws matters, so a voice that cannot
  // be resolved is refused before the effect begins. The language matches the Chinese sample
  // sentence.
  try {
    (void)runtime.resolve("zh-Hans", target, std::nullopt);
  } catch (...) {
    refuseVoice("host_control_voice_unavailable");
  }
  call.authority->beginEffect();
  // The only reply in these controls that asks to await physical speech; the event and the receipt
  // follow once it completes.
  Task<void> reply = d_.localResponses->deliver(
      localReply(call, std::string(kVoicePreviewText), target, std::nullopt,
                 true, ResponseSurfaceOverride::both));
  co_await std::move(reply);
  recordVoiceEvent(SignedAppObserverV2EventName::voicePreview,
                   voiceEventAttributes("preview", std::nullopt, std::nullopt,
                                        std::nullopt,
                                        std::string(rawValue(*target))));
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

Task<HostControlReceipt>
UnifiedHostControlApplication::queryVoice(const Call &call) {
  std::optional<VoiceProfileID> sessionOverride;
  const std::optional<BoundedConversationTurnHandle> handle =
      d_.boundedConversationTurn ? d_.boundedConversationTurn() : std::nullopt;
  // The override counts only for the conversation that chose it and only while this turn is its
  // current one. Otherwise the owner's selected voice is described, even if an override is still
  // stored.
  if (handle && handle->turnReference() == call.expected && sessionVoice_ &&
      sessionVoice_->conversationID == handle->conversationID) {
    sessionOverride = sessionVoice_->profileID;
  }
  AppVoiceRuntime &runtime = voiceRuntime();
  const AppVoiceRuntime::MenuSnapshot snapshot = runtime.menuSnapshot();
  const AppVoiceRuntime::MenuProfile *queried =
      menuProfile(snapshot, sessionOverride.value_or(snapshot.selectedID));
  if (queried == nullptr)
    refuseVoice("host_control_voice_unavailable");
  const VoiceProfileControlPresentation presentation(
      *queried, sessionOverride ? VoiceSelectionScope::session
                                : VoiceSelectionScope::owner);
  // Nothing is stored by a query; the reply itself is the effect, so the authority is told before
  // it is delivered.
  call.authority->beginEffect();
  Task<void> reply = d_.localResponses->deliver(
      localReply(call, presentation.queryText, std::nullopt, sessionOverride,
                 false, ResponseSurfaceOverride::both));
  co_await std::move(reply);
  // The scope names where the voice came from: "session" when the override was used, "owner"
  // otherwise.
  recordVoiceEvent(
      SignedAppObserverV2EventName::voiceQuery,
      voiceEventAttributes("query", presentation.observerOutcome,
                           std::string(rawValue(queried->availability)),
                           sessionOverride ? "session" : "owner",
                           std::string(rawValue(queried->id))));
  co_return commit(call, std::nullopt, std::nullopt, std::nullopt);
}

} // namespace roridud
