/*
 * Turns the records and exits of a Claude child into provider events for one operation of a run.
 * Each record is normalized, numbered and given an identity, either its own or one made from its
 * number, and that identity feeds a repeatable event id. The first terminal event, identity
 * collision or unexpected exit closes the operation in terminalOperations_, and later records and
 * exits for it are dropped. The shared maps are touched only under lock_, while sinks and the
 * transport are called after it is let go.
 */
#include <cmath>

#include "agents/provider/AgentEventNormalizer.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Uuid.hpp"
#include "base/async/SystemClock.hpp"
#include "providers/claude/ClaudeStreamProvider.hpp"

namespace roridud {

namespace {

std::optional<std::string> memberText(const json::Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

Date occurredNow() { return SystemClock::shared().wallNow(); }

bool isTerminal(AgentEventKind kind) {
  return kind == AgentEventKind::completed || kind == AgentEventKind::failed || kind == AgentEventKind::cancelled;
}

// What every event of a dispatch carries: its binding, run and operation, numbered and named by its source.
ProviderEventEnvelope envelopeFor(const ProviderDispatchRequest& request, const std::string& eventSource,
                                  std::int64_t sequence, const std::string& cursor) {
  // The event id hashes the source identity and not the sequence or the time, so the same source
  // record yields the same id again. Kind and details are left for the caller to fill in.
  ProviderEventEnvelope envelope;
  envelope.eventID = ClaudeStreamProvider::namespacedEventID(
      request.binding.providerSessionID, request.runID.rawValue(), request.operationID.rawValue(), eventSource);
  envelope.bindingID = request.binding.id;
  envelope.runID = request.runID;
  envelope.operationID = request.operationID;
  envelope.sourceSequence = sequence;
  envelope.sourceCursor = cursor;
  envelope.occurredAt = occurredNow();
  return envelope;
}

}  // namespace

// Prefers a UUID, then the first usable number among "sequence", "seq" and "index". Nothing is
// returned when the record has neither, and the caller then falls back on its own count.
std::optional<std::string> ClaudeStreamProvider::trustedSourceIdentity(const JSONValue& record) {
  const json::Value& object = record.value();
  if (!object.is_object()) return std::nullopt;
  if (const auto text = memberText(object, "uuid")) {
    if (const auto uuid = Uuid::parse(*text)) {
      const std::string canonical = uuid->lowercaseString();
      std::string lowered = *text;
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // Parsing alone is not enough: the text must be the canonical form apart from letter case,
      // so one UUID cannot arrive under several spellings.
      if (lowered == canonical) return "uuid:" + canonical;
    }
  }
  for (const char* key : {"sequence", "seq", "index"}) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_number()) continue;
    const double number = member->get<double>();
    // Only whole numbers from 0 to below 2^63 pass, as a conversion to int64 beyond that is
    // undefined. A "sequence" of 7.5 is skipped and "seq" is tried next, while 7.0 gives
    // "source-ordinal:7".
    if (!std::isfinite(number) || number < 0 || number != std::floor(number) || number >= 9223372036854775808.0) {
      continue;
    }
    return "source-ordinal:" + std::to_string(static_cast<std::int64_t>(number));
  }
  return std::nullopt;
}

// Each part carries its length, so different splits cannot meet: "ab" and "c" start as 2:ab|1:c,
// "a" and "bc" as 1:a|2:bc. The id keeps 32 hex digits, 128 bits, of the hash.
std::string ClaudeStreamProvider::namespacedEventID(const std::string& sessionID, const std::string& runID,
                                                    const std::string& operationID,
                                                    const std::string& sourceIdentity) {
  std::string material;
  for (const std::string* part : {&sessionID, &runID, &operationID, &sourceIdentity}) {
    if (!material.empty()) material += '|';
    material += std::to_string(part->size()) + ':' + *part;
  }
  return "claude_" + crypto::sha256Hex(material).substr(0, 32);
}

// Needs lock_ held by the caller. Closes the operation, drops its counter and fingerprints, and
// hands back the process identity of the run's active entry, so the caller can release it once the
// lock is gone. Nothing comes back when dispatch has not yet stored an entry.
std::optional<ProviderDispatchProcessIdentity> ClaudeStreamProvider::endOperationLocked(const RunOperationKey& key,
                                                                                        const AgentRunID& runID) {
  terminalOperations_.insert(key);
  eventOrdinals_.erase(key);
  std::erase_if(trustedSourceFingerprints_, [&key](const auto& entry) { return entry.first.first == key; });
  const auto run = active_.find(runID);
  if (run == active_.end()) return std::nullopt;
  ProviderDispatchProcessIdentity identity = run->second.processIdentity;
  active_.erase(run);
  return identity;
}

// Records that cannot be encoded or that the normalizer does not turn into an event are dropped
// before they are counted, so they leave no gap in the sequence.
void ClaudeStreamProvider::emitRecord(const JSONValue& record, const ProviderDispatchRequest& request,
                                      const EventSink& sink) {
  std::string serialized;
  try {
    serialized = record.encoded();
  } catch (const std::exception&) {
    return;
  }
  const auto event = AgentEventNormalizer::parse(serialized, AgentSource::claude, *languages_);
  if (!event) return;
  const std::string fingerprint = crypto::sha256Hex(serialized);
  const RunOperationKey key{request.runID.rawValue(), request.operationID.rawValue()};

  std::int64_t sequence = 0;
  std::string identity;
  bool consistent = true;
  {
    const std::lock_guard guard(lock_);
    if (terminalOperations_.contains(key)) return;
    // A new counter starts at 0, so the first event of an operation is number 1.
    sequence = ++eventOrdinals_[key];
    identity = trustedSourceIdentity(record).value_or("ordinal:" + std::to_string(sequence));
    // Only identities from the record itself are checked. The fallback, such as "ordinal:3", is
    // unique through its number and needs no fingerprint.
    if (!identity.starts_with("ordinal:")) {
      const auto [stored, inserted] = trustedSourceFingerprints_.try_emplace({key, identity}, fingerprint);
      // An exact repeat passes and goes out again with the same event id and the next sequence
      // number; the same identity with other content is a collision.
      consistent = inserted || stored->second == fingerprint;
    }
  }
  if (!consistent) {
    emitSourceIdentityCollision(request, identity, sequence, sink);
    return;
  }
  const json::Value& object = record.value();
  std::optional<std::string> actionClass = memberText(object, "tool_name");
  if (!actionClass) actionClass = memberText(object, "hook_event");
  ProviderEventEnvelope envelope = envelopeFor(request, identity, sequence, identity);
  envelope.kind = event->kind;
  envelope.safeDetail = event->safeDetail;
  envelope.requestID = memberText(object, "request_id");
  envelope.actionClass = std::move(actionClass);
  // Sent before the operation is closed, and without lock_, so a sink may call back into the
  // provider.
  sink(envelope);
  if (!isTerminal(event->kind)) return;
  std::optional<ProviderDispatchProcessIdentity> ended;
  {
    const std::lock_guard guard(lock_);
    ended = endOperationLocked(key, request.runID);
  }
  // Without an active entry the terminal record came before dispatch stored one; dispatch then
  // finds the key in terminalOperations_ and releases the process itself.
  if (ended) transport_->releaseDispatchProcess(*ended);
}

void ClaudeStreamProvider::emitSourceIdentityCollision(const ProviderDispatchRequest& request,
                                                       const std::string& sourceIdentity,
                                                       std::int64_t sourceSequence, const EventSink& sink) {
  const RunOperationKey key{request.runID.rawValue(), request.operationID.rawValue()};
  {
    const std::lock_guard guard(lock_);
    // Tested again because lock_ was free since the caller's own test, and another path may have
    // ended the operation meanwhile.
    if (terminalOperations_.contains(key)) return;
    (void)endOperationLocked(key, request.runID);
    // Marked under the same lock as the ending, so a dispatch that resumes now sees both and
    // leaves the release to this retirement.
    collisionRetirements_.insert(key);
  }
  // The child is retired by the dispatch's own identity, also when the collision came before the acknowledgement
  // and no active entry names it yet: nothing else would stop it then.
  const ProviderDispatchProcessIdentity identity{request.runID, request.operationID};
  const bool retired = transport_->retireDispatchProcess(identity);
  // An unconfirmed retirement keeps the identity with the transport instead of releasing it.
  if (retired) transport_->releaseDispatchProcess(identity);
  // The prefix gives this event an id of its own, for example from "collision:5:uuid:...", while
  // the cursor still names the reused identity.
  ProviderEventEnvelope envelope = envelopeFor(
      request, "collision:" + std::to_string(sourceSequence) + ":" + sourceIdentity, sourceSequence, sourceIdentity);
  envelope.kind = AgentEventKind::transportUncertain;
  envelope.safeDetail = "Claude reused one source identity for conflicting records.";
  envelope.transportRetirementConfirmed = retired;
  sink(envelope);
}

void ClaudeStreamProvider::emitUnexpectedTermination(const ClaudeStreamTermination& termination,
                                                     const ProviderDispatchRequest& request,
                                                     const EventSink& sink) {
  const RunOperationKey key{request.runID.rawValue(), request.operationID.rawValue()};
  std::int64_t sequence = 0;
  {
    const std::lock_guard guard(lock_);
    if (terminalOperations_.contains(key)) return;
    // An exit is ignored when the run's entry belongs to another operation or handle, or is being
    // interrupted, since interrupt closes that operation itself. With no entry at all the exit is
    // still reported, as the child may end before dispatch stores one.
    if (const auto run = active_.find(request.runID);
        run != active_.end() &&
        (run->second.operationID != request.operationID || run->second.handle != termination.handle ||
         run->second.interrupting)) {
      return;
    }
    const auto count = eventOrdinals_.find(key);
    // Worked out before the counter is erased below: after four events this one is number 5, and
    // without any it is number 1.
    sequence = (count == eventOrdinals_.end() ? 0 : count->second) + 1;
    (void)endOperationLocked(key, request.runID);
  }
  transport_->releaseDispatchProcess({request.runID, request.operationID});
  const std::string identity = "termination:" + termination.handle.handleID;
  const bool retired = termination.processTreeRetired;
  ProviderEventEnvelope envelope = envelopeFor(request, identity, sequence, identity);
  // Only a confirmed end of the process tree counts as a failure of the run; otherwise the outcome
  // is reported as uncertain.
  envelope.kind = retired ? AgentEventKind::failed : AgentEventKind::transportUncertain;
  envelope.safeDetail = retired ? "Claude exited after acceptance without a terminal result."
                                : "Claude exited after acceptance and transport retirement is uncertain.";
  envelope.transportRetirementConfirmed = retired;
  sink(envelope);
}

}  // namespace roridud
