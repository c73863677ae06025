/*
 * Works out what a model round may claim from what is already known, and compares the claims with
 * it. Context search outputs are read under strict rules into metadata, and those metadata,
 * together with the request's own context and the prior rounds' tool results, give the expected
 * evidence references and source entries. Separately, the controller's arguments are matched
 * against the decoded plan and the proposed tool calls. The readers answer malformed input with
 * nullopt or false, and nothing is kept between calls.
 */
#include "agentloop/model/AgentLoopRoundChecks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using Metadata = AgentLoopContextSearchMetadata;

// A state outside this list makes the whole output invalid. Of the four, only "available" counts
// as available; the other three are all reported as unavailable.
constexpr std::array<std::string_view, 4> contextSourceStates = {"available", "unavailable", "timed_out",
                                                                  "invalid_response"};

// Equal size plus presence of each listed key means exactly these keys, provided the list names
// none twice. With three keys expected, an object holding those and a fourth fails on size.
bool hasKeySet(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// The key must be known to be present, since the result of find is dereferenced unchecked; callers
// run hasKeySet first. The pointer goes into the object and is valid only as long as that is, and
// null means the member is not a string.
const std::string* stringAt(const json::Value& object, std::string_view key) {
  const json::Value& member = *object.find(key);
  return member.is_string() ? &member.get_ref<const std::string&>() : nullptr;
}

// What the sources list says about one source, plus a running count of the evidence items that
// name it.
struct ConsultedSource {
  bool available = false;
  std::int64_t resultCount = 0;
  std::size_t cited = 0;
};

// One broken rule rejects the whole output, so a caller never gets partial metadata. Sources are
// read before evidence because each evidence item is checked against the source it names.
std::optional<Metadata> readContextSearchOutput(const json::Value& output, AgentLoopToolResultStatus status) {
  if (!hasKeySet(output, {"snapshot_id", "evidence", "source_availability"})) return std::nullopt;
  const json::Value& evidence = *output.find("evidence");
  const json::Value& sources = *output.find("source_availability");
  if (!evidence.is_array() || evidence.size() > Metadata::maximumEvidence) return std::nullopt;
  if (!sources.is_array() || sources.size() > Metadata::maximumSources) return std::nullopt;

  Metadata metadata;
  const bool succeeded = status == AgentLoopToolResultStatus::ok;
  // The snapshot and the status must agree. A string needs status ok, though its lists may be
  // empty; null needs another status and two empty lists. A failed search in that form therefore
  // yields empty metadata, not nullopt.
  const json::Value& snapshot = *output.find("snapshot_id");
  if (snapshot.is_string()) {
    const auto& id = snapshot.get_ref<const std::string&>();
    if (!succeeded || !AgentLoopValidation::isContextOpaqueID(id, "ctxsnap_")) return std::nullopt;
    metadata.snapshotID = id;
  } else if (snapshot.is_null()) {
    if (succeeded || !evidence.empty() || !sources.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }

  // Serves lookup by identifier only; the metadata vectors keep the order of the output.
  std::map<std::string, ConsultedSource, std::less<>> consulted;
  for (const auto& source : sources) {
    if (!hasKeySet(source, {"source_id", "state", "result_count"})) return std::nullopt;
    const std::string* id = stringAt(source, "source_id");
    const std::string* state = stringAt(source, "state");
    const json::Value& count = *source.find("result_count");
    if (!id || !AgentLoopValidation::isContextOpaqueID(*id, "ctxsrc_") || !state ||
        std::find(contextSourceStates.begin(), contextSourceStates.end(), *state) == contextSourceStates.end() ||
        !count.is_number()) {
      return std::nullopt;
    }
    // Reading the count as a double lets 3 and 3.0 both pass as 3, while 2.5 and -1 are refused.
    // The range is checked before the cast, because converting a double that does not fit the
    // integer type is undefined.
    const double number = count.get<double>();
    if (!std::isfinite(number) || number != std::floor(number) || number < 0 ||
        number > static_cast<double>(Metadata::maximumResultCount)) {
      return std::nullopt;
    }
    const bool available = *state == "available";
    const auto resultCount = static_cast<std::int64_t>(number);
    // A source that could not be consulted has to report zero results.
    if (!available && resultCount != 0) return std::nullopt;
    // The insertion fails on an identifier seen before, so a source may be listed only once.
    if (!consulted.emplace(*id, ConsultedSource{available, resultCount, 0}).second) return std::nullopt;
    // Sources found by a search are recorded as optional, unlike the tool call itself, which
    // expectedSourceAvailability marks as required. A refusal by make becomes nullopt here, so the
    // protocol error does not reach the caller.
    try {
      metadata.sourceAvailability.push_back(AgentLoopSourceAvailability::make(
          *id, AgentLoopSourceRequirement::optional,
          available ? AgentLoopSourceStatus::available : AgentLoopSourceStatus::unavailable));
    } catch (const AgentLoopProtocolError&) {
      return std::nullopt;
    }
  }

  std::set<std::string, std::less<>> evidenceIDs;
  std::size_t textBytes = 0;
  for (const auto& item : evidence) {
    if (!hasKeySet(item, {"evidence_id", "source_id", "untrusted_text"})) return std::nullopt;
    const std::string* id = stringAt(item, "evidence_id");
    const std::string* sourceID = stringAt(item, "source_id");
    const std::string* text = stringAt(item, "untrusted_text");
    // The insertion comes last so that only a well-formed identifier is recorded. Evidence
    // identifiers must be unique across the whole output, not just within one source.
    if (!id || !AgentLoopValidation::isContextOpaqueID(*id, "ctxev_") || !evidenceIDs.insert(*id).second) {
      return std::nullopt;
    }
    if (!sourceID || !text || !AgentLoopValidation::isBoundedContextText(*text)) return std::nullopt;
    const auto source = consulted.find(*sourceID);
    // Evidence must name a source that this same output lists as available.
    if (source == consulted.end() || !source->second.available) return std::nullopt;
    // The limit applies to the sum over all items and is tested after each one, so reading stops
    // at the item that exceeds it.
    textBytes += text->size();
    if (textBytes > Metadata::maximumEvidenceTextBytes) return std::nullopt;
    // Counts first and then compares, so exactly the maximum number of items per source is
    // accepted.
    if (++source->second.cited > Metadata::maximumEvidencePerSource) return std::nullopt;
    metadata.evidenceRefs.push_back(*id);
  }
  // Runs once the citation counts are final. A source may report more results than are cited, but
  // not fewer: result_count 5 with three items passes, 2 with three items does not.
  for (const auto& [id, source] : consulted) {
    if (static_cast<std::int64_t>(source.cited) > source.resultCount) return std::nullopt;
  }
  return metadata;
}

// Compares one call in the controller's arguments with the proposal at the same position. The
// identifier is recomputed from the element's own fields, the input receipt and the position, and
// must equal the one the proposal carries.
bool toolCallMatches(const json::Value& element, const AgentLoopToolCallProposal& proposal, std::int64_t index,
                     const AgentLoopPriorInputReceipt& inputReceipt, std::string_view modelCallID) {
  if (!hasKeySet(element, {"capability_id", "name", "arguments_json"})) return false;
  const std::string* capabilityID = stringAt(element, "capability_id");
  const std::string* name = stringAt(element, "name");
  const std::string* argumentsJSON = stringAt(element, "arguments_json");
  // The size is tested before parsing, so an oversized text is never parsed. The bound is the one
  // used for tool outputs.
  if (!capabilityID || !name || !argumentsJSON || argumentsJSON->size() > AgentLoopToolResult::maximumOutputBytes) {
    return false;
  }
  JSONValue arguments;
  try {
    arguments = JSONValue::parse(*argumentsJSON);
  } catch (const json::JsonException&) {
    return false;
  }
  // Text such as [] or 1 is valid JSON but not an argument object, so it is refused.
  if (arguments.kind() != JSONValue::Kind::object) return false;
  if (*capabilityID != proposal.capabilityID || *name != proposal.name || !(arguments == proposal.arguments)) {
    return false;
  }
  const auto requestID =
      AgentLoopValidation::toolRequestID(inputReceipt, modelCallID, index, *capabilityID, *name, *argumentsJSON);
  return requestID && *requestID == proposal.requestID;
}

}  // namespace

namespace AgentLoopValidation {

// Text that does not parse gives the same nullopt as text that breaks a rule. The parsed value is
// a temporary that lasts until the end of the return statement, so all reading through pointers
// into it has to finish within that call.
std::optional<AgentLoopContextSearchMetadata> contextSearchMetadata(std::string_view outputJSON,
                                                                    AgentLoopToolResultStatus status) {
  try {
    return readContextSearchOutput(JSONValue::parse(outputJSON).value(), status);
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
}

// Goes through the canonical text so that a value and a stored output are judged by the same
// reader. A value that has no canonical form is invalid.
bool isValidContextSearchOutput(const JSONValue& output, AgentLoopToolResultStatus status) {
  const auto text = canonicalJSON(output.value());
  return text && contextSearchMetadata(*text, status).has_value();
}

// Keeps the first occurrence of each reference: the context's citations come first, then those of
// the prior rounds from the oldest on. With a, b in the context and b, c from a search, the result
// is a, b, c. Tool results that do not read as a context search add nothing.
std::vector<std::string> expectedEvidenceRefs(const AgentLoopRequest& request) {
  std::vector<std::string> refs;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](const std::string& ref) {
    if (seen.insert(ref).second) refs.push_back(ref);
  };
  for (const auto& evidence : request.context().evidence()) add(evidence.citationID);
  for (const auto& round : request.priorRounds()) {
    for (const auto& result : round.toolResults()) {
      if (const auto metadata = contextSearchMetadata(result.outputJSON, result.status)) {
        for (const auto& ref : metadata->evidenceRefs) add(ref);
      }
    }
  }
  return refs;
}

// The first entry for a source wins, so a later search cannot change the status given by the
// context. For a context with source A and one search with request identifier T that consulted A
// and B, the result is A, B, T.
std::vector<AgentLoopSourceAvailability> expectedSourceAvailability(const AgentLoopRequest& request) {
  std::vector<AgentLoopSourceAvailability> entries;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : request.context().sourceAvailability()) {
    seen.insert(entry.sourceID);
    entries.push_back(entry);
  }
  for (const auto& round : request.priorRounds()) {
    for (const auto& result : round.toolResults()) {
      if (const auto metadata = contextSearchMetadata(result.outputJSON, result.status)) {
        for (const auto& entry : metadata->sourceAvailability) {
          if (seen.insert(entry.sourceID).second) entries.push_back(entry);
        }
      }
      // Each tool result, whatever the tool, also counts as a required source under its own
      // request identifier. It follows the sources that its output contributed.
      if (seen.insert(result.requestID).second) {
        // Built directly: a tool result's request identifier is always 69 bytes, inside every source ID bound.
        entries.push_back(AgentLoopSourceAvailability{
            result.requestID, AgentLoopSourceRequirement::required,
            result.status == AgentLoopToolResultStatus::ok ? AgentLoopSourceStatus::available
                                                           : AgentLoopSourceStatus::unavailable});
      }
    }
  }
  return entries;
}

// Accepts only an object with the single key "decision", which in turn holds exactly "plan" and
// "tool_calls". The plan is decoded and compared as a value, and one that the decoder refuses
// counts as a mismatch.
bool controllerArgumentsMatch(const JSONValue& arguments, const AgentLoopPlan& plan,
                              const std::vector<AgentLoopToolCallProposal>& toolCalls,
                              const AgentLoopPriorInputReceipt& inputReceipt, std::string_view modelCallID) {
  const json::Value& root = arguments.value();
  if (!hasKeySet(root, {"decision"})) return false;
  const json::Value& decision = *root.find("decision");
  if (!hasKeySet(decision, {"plan", "tool_calls"})) return false;
  try {
    if (!(AgentLoopWireDecoder::decodePlanValue(JSONValue::from(*decision.find("plan"))) == plan)) return false;
  } catch (const AgentLoopProtocolError&) {
    return false;
  }
  const json::Value& calls = *decision.find("tool_calls");
  // Equal counts are needed before both lists are indexed together. An empty array matches an
  // empty list of proposals, and the same calls in another order do not match, because they are
  // compared position by position.
  if (!calls.is_array() || calls.size() != toolCalls.size()) return false;
  for (std::size_t i = 0; i < toolCalls.size(); ++i) {
    if (!toolCallMatches(calls[i], toolCalls[i], static_cast<std::int64_t>(i), inputReceipt, modelCallID)) {
      return false;
    }
  }
  return true;
}

}  // namespace AgentLoopValidation

}  // namespace roridud
