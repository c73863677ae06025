/*
 * Finds the one waiting interaction that an utterance can answer, and describes a binding's
 * waiting interactions as a snapshot. Resolution prunes first, then collects every acknowledged
 * interaction that fits the utterance and belongs to a known session, and gives a target only when
 * exactly one is left. A challenge token in the utterance limits the search to approvals; without
 * one, only questions are considered. Both methods read the shared map of waiting interactions
 * after pruning it, and take the records themselves from the runtime.
 */
#include "localgrammar/VoiceReplyTargetResolution.hpp"

#include <algorithm>
#include <exception>

#include "base/RawValueEnum.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "localgrammar/VoicePendingQuestionReplyPolicy.hpp"
#include "promptreview/PromptInteractionSnapshotEntry.hpp"
#include "voiceturn/VoiceTurnFallbackAuthorityPolicy.hpp"

namespace roridud {
namespace {

using InteractionID = StableRuntimeID<ProviderInteractionIDScope>;

// A failed read becomes an empty result, so one bad identifier cannot end a whole pass: resolution
// skips it, the snapshot still lists it.
std::optional<PendingInteractionRecord> readRecord(const ConversationRuntimeReading& runtime, const std::string& id) {
  try {
    return runtime.pendingInteraction(InteractionID(id));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The provider name a session's binding identifier is derived with.
std::string_view providerName(const AgentSession& session) {
  // The name goes into the derived binding; a different spelling would give another identifier and
  // the session would no longer be found as owner.
  return session.source == AgentSource::claude ? "claude" : "codex";
}

}  // namespace

std::optional<VoiceReplyTarget> VoiceReplyTargetResolution::resolveVoiceReplyTarget(
    const PromptDraft& draft, const std::vector<AgentSession>& sessions, const SessionRouteResolution& routing) {
  ConversationRuntimeReading* runtime = d_.runtime ? d_.runtime() : nullptr;
  if (runtime == nullptr) return std::nullopt;
  // The keys are copied first because pruning may drop a binding from the map, which would
  // invalidate an iterator standing on it.
  std::vector<std::string> bindings;
  for (const auto& [binding, interactions] : d_.pendingInteractions()) bindings.push_back(binding);
  for (const std::string& binding : bindings) d_.prune(binding);

  // An utterance that is not both authoritative and complete yields no token, and so can never
  // reach an approval.
  const std::optional<std::string> token = draft.authoritative && draft.complete
                                               ? PureVoiceDispatchPolicy::approvalChallengeToken(draft.rawText)
                                               : std::nullopt;
  const std::string deviceID = d_.deviceID();
  std::vector<VoiceReplyTarget> candidates;
  // The map is read again, after pruning. It must not change during this loop, which holds
  // references into it.
  for (const auto& [binding, interactions] : d_.pendingInteractions()) {
    // Every session's binding is derived with this device's identifier: another device's interaction has no owner.
    const auto owner = std::find_if(sessions.begin(), sessions.end(), [&](const AgentSession& session) {
      return SessionBindingID(providerName(session), session.sessionID, deviceID).rawValue() == binding;
    });
    if (owner == sessions.end()) continue;
    for (const std::string& id : interactions) {
      const std::optional<PendingInteractionRecord> record = readRecord(*runtime, id);
      if (!record || record->state != ProviderInteractionState::acknowledged) continue;
      if (token) {
        if (record->kind != ProviderInteractionKind::approval || record->approvalChallengeToken() != *token) continue;
      } else {
        const ProviderQuestionInteractionSchema* schema =
            record->interactionSchema ? record->interactionSchema->question() : nullptr;
        if (record->kind != ProviderInteractionKind::question || schema == nullptr ||
            !VoicePendingQuestionReplyPolicy::permits(draft.rawText, *schema)) {
          continue;
        }
      }
      candidates.push_back(VoiceReplyTarget{
          *owner, VoiceTaskInteractionTarget{SessionBindingID(binding), record->runID, record->id, record->generation,
                                             token ? ProviderInteractionKind::approval : ProviderInteractionKind::question,
                                             record->exactActionDigest}});
    }
  }
  // No guess is made between candidates: two waiting questions that both accept "yes" leave the
  // reply without a target, even within one session.
  if (candidates.size() != 1) return std::nullopt;
  VoiceReplyTarget& candidate = candidates.front();
  // A session named in the utterance has to be the candidate's own, by source and identifier; a
  // route to none, to several or to another session voids the match.
  if (routing.explicitlyNamed) {
    const SessionRoute& route = routing.route;
    if (route.kind != SessionRoute::Kind::unique || route.sessions.size() != 1 ||
        route.sessions.front().source != candidate.session.source ||
        route.sessions.front().sessionID != candidate.session.sessionID) {
      return std::nullopt;
    }
  }
  // The repeated token settles an approval. The tests below concern the free text of an answer to
  // a question.
  if (token) return std::move(candidate);
  if (!PureVoiceDispatchPolicy::mayAutoDispatch(draft) ||
      VoiceTurnFallbackAuthorityPolicy::writeVersusNonWriteIsAmbiguous(draft.rawText)) {
    return std::nullopt;
  }
  return std::move(candidate);
}

PromptInteractionSnapshot VoiceReplyTargetResolution::promptInteractionSnapshot(const SessionBindingID& binding) {
  ConversationRuntimeReading* runtime = d_.runtime ? d_.runtime() : nullptr;
  if (runtime == nullptr) return PromptInteractionSnapshot{{"runtime-unavailable"}};
  d_.prune(binding.rawValue());
  PromptInteractionSnapshot snapshot;
  const PendingInteractions& pending = d_.pendingInteractions();
  // Looked up after the pruning, which may have removed the binding; nothing waiting gives an
  // empty snapshot, distinct from the "runtime-unavailable" entry.
  const auto found = pending.find(binding.rawValue());
  if (found == pending.end()) return snapshot;
  for (const std::string& id : found->second) {
    snapshot.entries.push_back(promptInteractionSnapshotEntry(id, readRecord(*runtime, id)));
  }
  // The set yields identifier order; sorting puts the finished entries in their own order.
  std::sort(snapshot.entries.begin(), snapshot.entries.end());
  return snapshot;
}

}  // namespace roridud
