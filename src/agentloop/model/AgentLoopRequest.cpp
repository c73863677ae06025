/*
 * Turns the parts of one agent request into checked values and writes them as JSON. Checks run
 * when a value is made: the small parts bound their own fields, the context bounds its lists and
 * ties the capabilities to their digest, and the request then compares its prior rounds with its
 * identity, transcript and context. The parts therefore have to exist before the request does, and
 * a failure surfaces as a thrown error code and not as a half-built value. Writing goes the other
 * way, from the request's toJSON down through the toJSON of each part.
 */
#include "agentloop/model/AgentLoopRequest.hpp"

#include <algorithm>
#include <unordered_set>

#include "agentloop/model/AgentLoopJSONCoding.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {

// Stands ahead of the toJSON that encodes a role, since a specialization must be declared before
// its first use. A role added to the enumeration also needs a row here and a larger table size;
// without a row, rawValue returns an empty string for it.
template <>
struct AgentLoopRawValues<AgentLoopHistoryEntry::Role> {
  static constexpr RawValueTable<AgentLoopHistoryEntry::Role, 2> table{{
      {AgentLoopHistoryEntry::Role::user, "user"},
      {AgentLoopHistoryEntry::Role::assistant, "assistant"},
  }};
};

namespace {



// Shared by the history entry, the capability and the context, so a caller sees the same code
// whichever of their rules was broken.
[[noreturn]] void refuseContext() { throw AgentLoopProtocolError(agent_loop_error::contextInvalid); }
[[noreturn]] void refuseRequest() { throw AgentLoopProtocolError(agent_loop_error::requestInvalid); }

// Starts from an explicit array so that an empty list is still written as an array. The order of
// the elements is kept.
template <class T>
json::Value arrayJSON(const std::vector<T>& values) {
  json::Value array = json::Value::array();
  for (const auto& value : values) array.push_back(value.toJSON());
  return array;
}

// The set holds views, not copies, so the field function must return a view into the elements
// themselves; a view of a temporary string would dangle. An empty or one-element list passes.
template <class T, class Field>
bool pairwiseDifferent(const std::vector<T>& values, Field field) {
  std::unordered_set<std::string_view> seen;
  for (const auto& value : values) {
    if (!seen.insert(field(value)).second) return false;
  }
  return true;
}

// Counts the raw bytes of the chosen field, not characters and not the escaped length in JSON. The
// callers' lambdas spell out a reference as return type so that no string is copied just to be
// measured.
template <class T, class Field>
std::size_t totalBytes(const std::vector<T>& values, Field field) {
  std::size_t total = 0;
  for (const auto& value : values) total += field(value).size();
  return total;
}

}  // namespace

// --- Transcript, history, evidence, capability -------------------------------------------------------------------

AgentLoopAuthoritativeTranscript::AgentLoopAuthoritativeTranscript(std::string text, std::string language,
                                                                   AgentLoopTranscriptSource source)
    : text_(std::move(text)), language_(std::move(language)), source_(source) {
  // The body reads the members because the parameters have already been moved from. Trimming
  // serves only the blank test: "  hi " is accepted and keeps all its spaces, while a text of
  // spaces alone is refused.
  if (text::trimmed(text_).empty() || text_.size() > maximumBytes || !AgentLoopValidation::isLanguage(language_)) {
    throw AgentLoopProtocolError(agent_loop_error::transcriptInvalid);
  }
  // Hashes the stored, untrimmed bytes. The request compares this hash with the one in every prior
  // round's receipt, so a changed space would break the match.
  sha256_ = crypto::sha256Hex(std::string_view(text_));
}

json::Value AgentLoopAuthoritativeTranscript::toJSON() const {
  return json::Value{{"text", text_},
                     {"sha256", sha256_},
                     {"language", language_},
                     {"authority", "authoritative"},
                     {"source", agent_loop_json::encode(source_)}};
}

// Bounds a single entry only, and an empty text passes. Four entries of the full 16,384 bytes
// exactly fill the context's total of 65,536, so a fifth entry with any text is refused there.
AgentLoopHistoryEntry AgentLoopHistoryEntry::make(Role role, std::string text) {
  if (text.size() > maximumTextBytes) refuseContext();
  return AgentLoopHistoryEntry{role, std::move(text)};
}

json::Value AgentLoopHistoryEntry::toJSON() const {
  return json::Value{{"role", agent_loop_json::encode(role)}, {"text", text}};
}

json::Value AgentLoopEvidence::toJSON() const {
  return json::Value{{"citation_id", citationID}, {"summary", summary}};
}

AgentLoopCapability AgentLoopCapability::make(std::string capabilityID, std::string name, std::string description,
                                              AgentLoopActionClass actionClass) {
  // The description limit is in bytes and inclusive: 2,048 pass and 2,049 do not. The strings are
  // moved only after all three checks have read them.
  if (!AgentLoopValidation::isSafeName(capabilityID) || !AgentLoopValidation::isSafeName(name) ||
      description.size() > maximumDescriptionBytes) {
    refuseContext();
  }
  return AgentLoopCapability{std::move(capabilityID), std::move(name), std::move(description), actionClass};
}

json::Value AgentLoopCapability::toJSON() const {
  return json::Value{{"capability_id", capabilityID},
                     {"name", name},
                     {"description", description},
                     {"action_class", agent_loop_json::encode(actionClass)}};
}

namespace AgentLoopValidation {

// Sorts a copy, so the digest does not depend on the order in which the caller lists its
// capabilities: identifiers "b", "a" give the same digest as "a", "b". The context still writes
// its list in the order given.
std::optional<std::string> capabilityDigest(const std::vector<AgentLoopCapability>& capabilities) {
  std::vector<AgentLoopCapability> sorted = capabilities;
  std::stable_sort(sorted.begin(), sorted.end(), [](const AgentLoopCapability& a, const AgentLoopCapability& b) {
    // The name decides only between equal identifiers. The context refuses such duplicates, but
    // this function can be called on a list that has not been through it.
    return a.capabilityID != b.capabilityID ? a.capabilityID < b.capabilityID : a.name < b.name;
  });
  return canonicalDigest(arrayJSON(sorted));
}

}  // namespace AgentLoopValidation

// --- Context ----------------------------------------------------------------------------------------------------

AgentLoopContext::AgentLoopContext(std::uint64_t privacyEpoch, std::vector<AgentLoopHistoryEntry> conversationHistory,
                                   std::vector<AgentLoopEvidence> evidence, std::optional<std::string> targetSummary,
                                   AgentLoopResponseMode responseMode,
                                   std::optional<AgentLoopRequestedSurface> surfaceOverride,
                                   std::vector<AgentLoopSourceAvailability> sourceAvailability,
                                   std::string capabilityDigest, std::vector<AgentLoopCapability> capabilities)
    : privacyEpoch_(privacyEpoch),
      conversationHistory_(std::move(conversationHistory)),
      evidence_(std::move(evidence)),
      targetSummary_(std::move(targetSummary)),
      responseMode_(responseMode),
      surfaceOverride_(surfaceOverride),
      sourceAvailability_(std::move(sourceAvailability)),
      capabilityDigest_(std::move(capabilityDigest)),
      capabilities_(std::move(capabilities)) {
  // The limit itself is already refused; the largest epoch accepted is one below it.
  if (privacyEpoch_ >= agentLoopExactIntegerLimit) refuseContext();
  // Sixteen entries pass and seventeen do not, however short they are. The total covers the text
  // of the entries and leaves out their roles.
  if (conversationHistory_.size() > maximumEntries ||
      totalBytes(conversationHistory_, [](const auto& entry) -> const std::string& { return entry.text; }) >
          maximumTotalBytes) {
    refuseContext();
  }
  // Only the summaries count towards the total; the citation identifiers are not measured here.
  if (evidence_.size() > maximumEntries ||
      totalBytes(evidence_, [](const auto& item) -> const std::string& { return item.summary; }) > maximumTotalBytes) {
    refuseContext();
  }
  // An absent summary skips the check, and an empty one passes it and is written as an empty
  // string, not as null.
  if (targetSummary_ && targetSummary_->size() > maximumTargetSummaryBytes) refuseContext();
  // Uniqueness is by source identifier alone, so two entries for one source are refused even when
  // their other fields differ. expectedSourceAvailability relies on this when it copies the
  // entries without looking for repeats.
  if (sourceAvailability_.size() > maximumSourceAvailability ||
      !pairwiseDifferent(sourceAvailability_, [](const auto& entry) -> std::string_view { return entry.sourceID; })) {
    refuseContext();
  }
  // The digest is recomputed from the list that was passed in, so a caller that edits a capability
  // must also compute a new digest with capabilityDigest.
  if (!AgentLoopValidation::isSHA256(capabilityDigest_) ||
      !AgentLoopValidation::digestMatches(capabilityDigest_, AgentLoopValidation::capabilityDigest(capabilities_))) {
    refuseContext();
  }
  // Identifiers and names are compared separately: two capabilities with different identifiers but
  // the same name are refused.
  if (capabilities_.size() > maximumEntries ||
      !pairwiseDifferent(capabilities_, [](const auto& entry) -> std::string_view { return entry.capabilityID; }) ||
      !pairwiseDifferent(capabilities_, [](const auto& entry) -> std::string_view { return entry.name; })) {
    refuseContext();
  }
}

json::Value AgentLoopContext::toJSON() const {
  // Every key is written each time; an absent optional becomes null and does not drop its key.
  return json::Value{
      {"privacy_epoch", privacyEpoch_},
      {"conversation_history", arrayJSON(conversationHistory_)},
      {"evidence", arrayJSON(evidence_)},
      {"target_summary", targetSummary_ ? json::Value(*targetSummary_) : json::Value(nullptr)},
      {"response_mode", agent_loop_json::encode(responseMode_)},
      {"surface_override", surfaceOverride_ ? agent_loop_json::encode(*surfaceOverride_) : json::Value(nullptr)},
      {"source_availability", arrayJSON(sourceAvailability_)},
      {"capability_digest", capabilityDigest_},
      {"capabilities", arrayJSON(capabilities_)}};
}

// --- Request ----------------------------------------------------------------------------------------------------

AgentLoopRequest::AgentLoopRequest(AgentLoopIdentity identity, std::int64_t deadlineMilliseconds,
                                   AgentLoopAuthoritativeTranscript authoritativeTranscript, AgentLoopContext context,
                                   std::vector<AgentLoopPriorRound> priorRounds)
    : identity_(std::move(identity)),
      deadlineMilliseconds_(deadlineMilliseconds),
      authoritativeTranscript_(std::move(authoritativeTranscript)),
      context_(std::move(context)),
      priorRounds_(std::move(priorRounds)) {
  // Both ends are allowed: 100 and 60,000 pass, 99 and 60,001 do not.
  if (deadlineMilliseconds_ < minimumDeadlineMilliseconds || deadlineMilliseconds_ > maximumDeadlineMilliseconds) {
    refuseRequest();
  }
  // Rounds count from zero, so the number of prior rounds equals the current round: round 2 must
  // carry exactly rounds 0 and 1. The size is cast to the signed type so that a negative round
  // cannot match through conversion.
  if (static_cast<std::int64_t>(priorRounds_.size()) != identity_.round()) refuseRequest();
  // Attempt identifiers and digests are never reused within a turn.
  using Prior = const AgentLoopPriorRound&;
  // Each kind of value is compared among the prior rounds only. The attempt now being made is
  // compared with them in the loop below.
  if (!pairwiseDifferent(priorRounds_, [](Prior p) -> std::string_view { return p.receiptDigest(); }) ||
      !pairwiseDifferent(priorRounds_, [](Prior p) -> std::string_view { return p.responseReceiptDigest(); }) ||
      !pairwiseDifferent(priorRounds_, [](Prior p) -> std::string_view { return p.inputReceipt().attemptID; })) {
    refuseRequest();
  }
  for (std::size_t i = 0; i < priorRounds_.size(); ++i) {
    const AgentLoopPriorRound& prior = priorRounds_[i];
    const AgentLoopPriorInputReceipt& receipt = prior.inputReceipt();
    const auto position = static_cast<std::int64_t>(i);
    // The first round must have no previous digest at all. Every later one must name the response
    // digest of the round just before it: at i = 2 the receipt has to hold the digest of
    // priorRounds_[1]. An absent digest compares unequal to any string, so a missing link fails as
    // well.
    const bool chained = i == 0 ? !receipt.previousReceiptDigest.has_value()
                                : receipt.previousReceiptDigest == priorRounds_[i - 1].responseReceiptDigest();
    // The position in the list has to agree with both the round and its receipt, so rounds cannot
    // be skipped or reordered. Because transcript, privacy epoch and capability digest must equal
    // the current ones, a change in any of these means that earlier rounds can no longer be
    // carried along.
    if (receipt.attemptID == identity_.attemptID() || prior.round() != position || receipt.round != position ||
        receipt.conversationID != identity_.conversationID() || receipt.turnID != identity_.turnID() ||
        receipt.generation != identity_.generation() ||
        receipt.transcriptSHA256 != authoritativeTranscript_.sha256() ||
        receipt.privacyEpoch != context_.privacyEpoch() || receipt.capabilityDigest != context_.capabilityDigest() ||
        !chained) {
      refuseRequest();
    }
  }
  // An encoding failure (text that is not UTF-8) passes on as the writer's own error.
  if (encoded().size() > maximumEncodedBytes) throw AgentLoopProtocolError(agent_loop_error::requestTooLarge);
}

json::Value AgentLoopRequest::toJSON() const {
  return json::Value{{"type", "agent.request"},
                     {"protocol", 2},
                     {"agent_protocol", 2},
                     {"identity", identity_.toJSON()},
                     {"deadline_ms", deadlineMilliseconds_},
                     {"authoritative_transcript", authoritativeTranscript_.toJSON()},
                     {"context", context_.toJSON()},
                     {"prior_rounds", arrayJSON(priorRounds_)}};
}

// The constructor measures this same output against the size limit, so a change to the write
// options also changes which requests are accepted. With escaped slashes, each "/" would take two
// bytes.
std::string AgentLoopRequest::encoded() const {
  return json::write(toJSON(), json::WriteOptions{.escapeSlashes = false});
}

}  // namespace roridud
