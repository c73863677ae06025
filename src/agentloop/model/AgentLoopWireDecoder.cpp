/*
 * Turns one frame of JSON text into a typed agent loop event or throws AgentLoopProtocolError.
 * decode() bounds and parses the frame and picks a decoder by its "type"; the decoder checks the
 * exact key set, reads the shared header, then its own members, and builds the event. The key set
 * check has to come first, because later lookups rely on the members being there. Strings are
 * moved out of the parsed tree, so a member can be taken only once. No state is kept between
 * calls: the order of events and their relation to one another are not judged here.
 */
#include <array>
#include <cmath>
#include <span>
#include <unordered_set>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

namespace wire_codes = agent_loop_error;

constexpr std::size_t maximumIdentifierBytes = 256;
// The prefix "tool_" has 5 bytes and the SHA-256 digits after it 64, and 5 + 64 = 69.
constexpr std::size_t maximumToolRequestIDBytes = 69;
using Delta = AgentLoopResponseDeltaEvent;
using Final = AgentLoopResponseFinalEvent;
// This limit and the next are applied to the array's size before an entry is read.
constexpr std::size_t maximumPlanSources = 32;
constexpr std::size_t maximumFinalSources = 64;

using KeyList = std::span<const std::string_view>;

// Built at compile time, so nothing is initialized on first use and no thread can see it half made.
constexpr std::array<std::string_view, 9> baseKeys = {"type",       "protocol", "agent_protocol",
                                                      "conversation_id", "turn_id", "generation",
                                                      "round",      "attempt_id", "sequence"};
// An event's own keys must not repeat a base key: hasEventKeys() adds the two counts, so a shared
// name would be counted twice and the event could never match. A key added to a list becomes
// mandatory at once, and frames without it are refused.
constexpr std::array<std::string_view, 8> planKeys = {
    "model_call_id", "transcript_sha256", "capability_digest", "input_receipt",
    "controller_arguments_sha256", "receipt_digest", "source_availability", "plan"};
constexpr std::array<std::string_view, 8> toolCallKeys = {"model_call_id", "request_id", "index", "count",
                                                          "capability_id", "name", "arguments", "action_class"};
constexpr std::array<std::string_view, 4> deltaKeys = {"model_call_id", "channel", "index", "delta"};
constexpr std::array<std::string_view, 13> finalKeys = {
    "model_call_id", "model_response_id", "status", "canonical_text", "canonical_text_sha256", "spoken_summary",
    "spoken_summary_sha256", "usage", "controller_arguments_json", "receipt_digest", "response_receipt_digest",
    "evidence_refs", "source_availability"};
constexpr std::array<std::string_view, 2> errorKeys = {"code", "retryable"};
constexpr std::array<std::string_view, 9> inputReceiptKeys = {
    "conversation_id", "turn_id", "generation", "round", "attempt_id", "transcript_sha256", "privacy_epoch",
    "capability_digest", "previous_receipt_digest"};
constexpr std::array<std::string_view, 3> sourceKeys = {"source_id", "requirement", "status"};
constexpr std::array<std::string_view, 3> usageKeys = {"input_tokens", "output_tokens", "total_tokens"};

[[noreturn]] void refuse(std::string_view code) { throw AgentLoopProtocolError(code); }

// Finds missing keys only; the callers compare sizes to rule out extra ones. A member whose value
// is null counts as present.
bool holdsKeys(const json::Value& object, KeyList keys) {
  for (const std::string_view key : keys) {
    if (object.find(key) == object.end()) return false;
  }
  return true;
}

bool isObjectWithKeys(const json::Value& object, KeyList keys) {
  // is_object() comes first so that the size and the lookups are those of an object; an array of
  // the same length is refused here.
  return object.is_object() && object.size() == keys.size() && holdsKeys(object, keys);
}

// Names in a JSON object tree are distinct, so the right count with all expected names present
// leaves no room for an unknown one. An error event needs 9 + 2 = 11 members: a twelfth fails the
// count, and a misspelt one among 11 fails the lookup. The caller must have made sure that the
// value is an object.
bool hasEventKeys(const json::Value& object, KeyList own) {
  return object.size() == baseKeys.size() + own.size() && holdsKeys(object, baseKeys) && holdsKeys(object, own);
}

// After a key set check: the member is there.
json::Value& field(json::Value& object, std::string_view key) { return *object.find(key); }

// The string is moved out of the parsed tree: a final's texts are copied once, when the frame is parsed.
std::string takeString(json::Value& value, std::string_view code) {
  if (!value.is_string()) refuse(code);
  // The tree keeps a moved-from string, so reading the same member again would give an unspecified
  // text. The pointer is not null because the type was checked above.
  return std::move(*value.get_ptr<std::string*>());
}

std::string takeBoundedString(json::Value& value, std::size_t maximumBytes, std::string_view code) {
  std::string text = takeString(value, code);
  // The limit counts UTF-8 bytes, not characters, and a text of exactly the maximum passes. An
  // empty text passes too.
  if (text.size() > maximumBytes) refuse(code);
  return text;
}

std::string takeSHA256(json::Value& value, std::string_view code) {
  std::string text = takeString(value, code);
  if (!AgentLoopValidation::isSHA256(text)) refuse(code);
  return text;
}

std::optional<std::string> nullableSHA256(json::Value& value, std::string_view code) {
  // Null is the only way to say that there is no hash: a missing key has already failed the key
  // set check, and an empty string fails the SHA-256 form.
  if (value.is_null()) return std::nullopt;
  return takeSHA256(value, code);
}

std::optional<std::string> nullableBoundedString(json::Value& value, std::size_t maximumBytes,
                                                 std::string_view code) {
  if (value.is_null()) return std::nullopt;
  return takeBoundedString(value, maximumBytes, code);
}

// A whole JSON number from 0 to below 2^63, judged as a double as every reader of the protocol judges it.
std::int64_t integer(const json::Value& value, std::string_view code) {
  if (!value.is_number()) refuse(code);
  const double number = value.get<double>();
  if (!std::isfinite(number) || number != std::floor(number) || number < 0 || number >= 9223372036854775808.0) {
    refuse(code);
  }
  // The range was checked above, because casting a double that does not fit into int64_t is
  // undefined. A fraction such as 2.5 was refused as well, so nothing is cut off.
  return static_cast<std::int64_t>(number);
}

template <RawValueEnumeration E>
E takeCase(json::Value& value, std::string_view code) {
  if (!value.is_string()) refuse(code);
  // An unknown raw value is refused rather than mapped to a default case, so a new case on the
  // wire needs its entry in the raw value table first.
  const auto decoded = fromRawValue<E>(value.get_ref<const std::string&>());
  if (!decoded) refuse(code);
  return *decoded;
}

struct Header {
  AgentLoopIdentity identity;
  std::int64_t sequence;
};

// Reads the members that all five event types share. A wrong type or number gives the general
// event code, not that of the event type, since the caller's own code is not passed in.
Header readHeader(json::Value& object) {
  const auto code = wire_codes::eventInvalid;
  // The numbers are compared after conversion, so 2 and 2.0 both pass, while the string "2" is
  // refused.
  if (integer(field(object, "protocol"), code) != 2 || integer(field(object, "agent_protocol"), code) != 2) {
    refuse(code);
  }
  const json::Value& conversation = field(object, "conversation_id");
  const json::Value& turn = field(object, "turn_id");
  const json::Value& attempt = field(object, "attempt_id");
  if (!conversation.is_string() || !turn.is_string()) refuse(code);
  const std::int64_t generation = integer(field(object, "generation"), code);
  const std::int64_t round = integer(field(object, "round"), code);
  if (!attempt.is_string()) refuse(code);
  // The constructor applies the identity's own rules and throws its own code. It runs before the
  // sequence is read, so a frame with both wrong reports the identity. The cast to unsigned is
  // lossless, as integer() lets no negative number through.
  AgentLoopIdentity identity(conversation.get_ref<const std::string&>(), turn.get_ref<const std::string&>(),
                             static_cast<std::uint64_t>(generation), round, attempt.get_ref<const std::string&>());
  return Header{std::move(identity), integer(field(object, "sequence"), code)};
}

// The caller passes its own error code and limit, so the same malformed entry is reported as a
// plan error in a plan and as a final error in a final. The entries keep the order of the array.
std::vector<AgentLoopSourceAvailability> decodeSourceAvailability(json::Value& value, std::string_view code,
                                                                  std::size_t maximumCount) {
  // The size is bounded before reserve(), so the count in the frame cannot ask for more memory
  // than the limit allows.
  if (!value.is_array() || value.size() > maximumCount) refuse(code);
  std::vector<AgentLoopSourceAvailability> entries;
  entries.reserve(value.size());
  std::unordered_set<std::string> seen;
  for (json::Value& element : value) {
    if (!isObjectWithKeys(element, sourceKeys)) refuse(code);
    std::string sourceID = takeBoundedString(field(element, "source_id"), maximumIdentifierBytes, code);
    const auto requirement = takeCase<AgentLoopSourceRequirement>(field(element, "requirement"), code);
    const auto status = takeCase<AgentLoopSourceStatus>(field(element, "status"), code);
    // An empty source identifier is refused here with "agent_context_invalid".
    entries.push_back(AgentLoopSourceAvailability::make(sourceID, requirement, status));
    // The identifier is moved only now, after make() has used it. A second entry with the same
    // identifier is refused even when its requirement or status differs.
    if (!seen.insert(std::move(sourceID)).second) refuse(code);
  }
  return entries;
}

// Two codes separate two kinds of failure: a wrong key set, type or hash form is a plan error,
// while a value that breaks the rules of the identity or the receipt is a prior round error.
AgentLoopPriorInputReceipt decodeInputReceipt(json::Value& value) {
  const auto code = wire_codes::planInvalid;
  if (!isObjectWithKeys(value, inputReceiptKeys)) refuse(code);
  const std::optional<std::string> previous = nullableSHA256(field(value, "previous_receipt_digest"), code);
  const json::Value& conversation = field(value, "conversation_id");
  const json::Value& turn = field(value, "turn_id");
  if (!conversation.is_string() || !turn.is_string()) refuse(code);
  // The numbers as this decoder reads them: the JSON library holds a whole number written in exponent form beyond
  // 2^53 as a double and its integer reading refuses it, where the receipt's range rules below must.
  const std::int64_t generation = integer(field(value, "generation"), code);
  const std::int64_t round = integer(field(value, "round"), code);
  const json::Value& attempt = field(value, "attempt_id");
  if (!attempt.is_string()) refuse(code);
  const std::string transcript = takeSHA256(field(value, "transcript_sha256"), code);
  const auto privacyEpoch = static_cast<std::uint64_t>(integer(field(value, "privacy_epoch"), code));
  const std::string capability = takeSHA256(field(value, "capability_digest"), code);
  // The receipt's own rules ("agent_prior_round_invalid"), the identity's among them.
  try {
    const AgentLoopIdentity identity(conversation.get_ref<const std::string&>(), turn.get_ref<const std::string&>(),
                                     static_cast<std::uint64_t>(generation), round,
                                     attempt.get_ref<const std::string&>());
    // The view points into the local string, which lives until the call has returned.
    return AgentLoopPriorInputReceipt::make(identity, transcript, privacyEpoch, capability,
                                            previous ? std::optional<std::string_view>(*previous) : std::nullopt);
  } catch (const AgentLoopProtocolError& error) {
    // The identity constructor reports its own code; inside a receipt the same failure has to
    // appear as a prior round error. In the header of the event it keeps the identity code.
    if (error.code() == wire_codes::identityInvalid) refuse(wire_codes::priorRoundInvalid);
    // Other protocol errors go on unchanged, the receipt's own among them.
    throw;
  }
}

AgentLoopEvent decodePlan(json::Value& object) {
  const auto code = wire_codes::planInvalid;
  // This must stay ahead of field(), which dereferences the result of find() without a test; on a
  // missing key that would be undefined. The other decoders follow the same order.
  if (!hasEventKeys(object, planKeys)) refuse(code);
  // The header is judged before the body, so a frame with a bad identity and a bad body reports
  // the identity.
  Header header = readHeader(object);
  json::Value& plan = field(object, "plan");
  if (!plan.is_object()) refuse(code);
  std::string modelCallID = takeBoundedString(field(object, "model_call_id"), maximumIdentifierBytes, code);
  // Only the form is judged: this function does not compare this digest, or the capability digest
  // below, with its namesake in input_receipt.
  std::string transcript = takeSHA256(field(object, "transcript_sha256"), code);
  std::string capability = takeSHA256(field(object, "capability_digest"), code);
  json::Value& receipt = field(object, "input_receipt");
  if (!receipt.is_object()) refuse(code);
  AgentLoopPriorInputReceipt inputReceipt = decodeInputReceipt(receipt);
  std::string controllerArguments = takeSHA256(field(object, "controller_arguments_sha256"), code);
  std::string receiptDigest = takeSHA256(field(object, "receipt_digest"), code);
  auto sources = decodeSourceAvailability(field(object, "source_availability"), code, maximumPlanSources);
  // The plan body is decoded last, once the members around it have passed, and errors from
  // decodePlanValue() leave this function as they are.
  AgentLoopPlan decodedPlan = AgentLoopWireDecoder::decodePlanValue(JSONValue::from(plan));
  return AgentLoopTurnPlanEvent{std::move(header.identity), header.sequence,          std::move(modelCallID),
                                std::move(transcript),      std::move(capability),    std::move(inputReceipt),
                                std::move(controllerArguments), std::move(receiptDigest), std::move(sources),
                                std::move(decodedPlan)};
}

AgentLoopEvent decodeToolCall(json::Value& object) {
  const auto code = wire_codes::toolCallInvalid;
  if (!hasEventKeys(object, toolCallKeys)) refuse(code);
  Header header = readHeader(object);
  // The bound alone lets shorter identifiers through; the check below then demands the prefix and
  // exactly 64 digits, so only a length of 69 gets past both.
  std::string requestID = takeBoundedString(field(object, "request_id"), maximumToolRequestIDBytes, code);
  constexpr std::string_view prefix = "tool_";
  if (!requestID.starts_with(prefix) || !AgentLoopValidation::isSHA256(std::string_view(requestID).substr(prefix.size()))) {
    refuse(code);
  }
  const json::Value& argumentsTree = field(object, "arguments");
  if (!argumentsTree.is_object()) refuse(code);
  JSONValue arguments = JSONValue::from(argumentsTree);
  // The search covers nested objects and arrays, so {"options": {"Idempotency-Key": "x"}} is
  // refused, while the same words as a string value pass.
  if (AgentLoopValidation::containsForbiddenAuthorityKey(arguments)) refuse(code);
  std::string modelCallID = takeBoundedString(field(object, "model_call_id"), maximumIdentifierBytes, code);
  // Both are read as whole numbers from 0 up; whether index lies below count is not judged in this
  // function.
  const std::int64_t index = integer(field(object, "index"), code);
  const std::int64_t count = integer(field(object, "count"), code);
  // No byte limit is needed here, because isSafeName() below refuses anything over 128 bytes.
  std::string capabilityID = takeString(field(object, "capability_id"), code);
  std::string name = takeString(field(object, "name"), code);
  if (!AgentLoopValidation::isSafeName(capabilityID) || !AgentLoopValidation::isSafeName(name)) refuse(code);
  const auto actionClass = takeCase<AgentLoopActionClass>(field(object, "action_class"), code);
  return AgentLoopToolCallEvent{
      std::move(header.identity), header.sequence, std::move(modelCallID),
      AgentLoopToolCallProposal{std::move(requestID), index, count, std::move(capabilityID), std::move(name),
                                std::move(arguments), actionClass}};
}

AgentLoopEvent decodeDelta(json::Value& object) {
  const auto code = wire_codes::responseDeltaInvalid;
  if (!hasEventKeys(object, deltaKeys)) refuse(code);
  Header header = readHeader(object);
  const json::Value& channel = field(object, "channel");
  // One channel is accepted, and its name is not stored in the event; a second one would need a
  // member to tell them apart.
  if (!channel.is_string() || channel.get_ref<const std::string&>() != "canonical_text") refuse(code);
  std::string modelCallID = takeBoundedString(field(object, "model_call_id"), maximumIdentifierBytes, code);
  // The index is taken as it stands. A gap or a repeat shows only against earlier pieces, which a
  // decoder without state does not have.
  const std::int64_t index = integer(field(object, "index"), code);
  std::string delta = takeBoundedString(field(object, "delta"), Delta::maximumDeltaBytes, code);
  return AgentLoopResponseDeltaEvent{std::move(header.identity), header.sequence, std::move(modelCallID), index,
                                     std::move(delta)};
}

AgentLoopEvent decodeFinal(json::Value& object) {
  const auto code = wire_codes::responseFinalInvalid;
  if (!hasEventKeys(object, finalKeys)) refuse(code);
  Header header = readHeader(object);
  std::optional<AgentLoopUsage> usage;
  // The key must be present, but its value may be null, which leaves usage empty. Anything else
  // must be an object with exactly the three counts.
  if (json::Value& value = field(object, "usage"); !value.is_null()) {
    if (!isObjectWithKeys(value, usageKeys)) refuse(code);
    // The three counts are read independently; the total is not compared with the sum of the other
    // two.
    usage = AgentLoopUsage{integer(field(value, "input_tokens"), code), integer(field(value, "output_tokens"), code),
                           integer(field(value, "total_tokens"), code)};
  }
  std::string modelCallID = takeBoundedString(field(object, "model_call_id"), maximumIdentifierBytes, code);
  std::string modelResponseID = takeBoundedString(field(object, "model_response_id"), maximumIdentifierBytes, code);
  const auto status = takeCase<AgentLoopFinalStatus>(field(object, "status"), code);
  auto canonicalText = nullableBoundedString(field(object, "canonical_text"), Final::maximumCanonicalTextBytes, code);
  // Only the form of the hash is checked, not that it belongs to the text or that both are present
  // together. AgentLoopTerminalReceiptProof::make() does that comparison.
  auto canonicalTextSHA256 = nullableSHA256(field(object, "canonical_text_sha256"), code);
  auto spokenSummary = nullableBoundedString(field(object, "spoken_summary"), Final::maximumSpokenSummaryBytes, code);
  auto spokenSummarySHA256 = nullableSHA256(field(object, "spoken_summary_sha256"), code);
  // These arguments stay a string of JSON text; this function does not parse them.
  std::string controllerArguments =
      takeBoundedString(field(object, "controller_arguments_json"), Final::maximumControllerArgumentsBytes, code);
  std::string receiptDigest = takeSHA256(field(object, "receipt_digest"), code);
  std::string responseReceiptDigest = takeSHA256(field(object, "response_receipt_digest"), code);
  json::Value& refs = field(object, "evidence_refs");
  if (!refs.is_array() || refs.size() > Final::maximumEvidenceRefs) refuse(code);
  std::vector<std::string> evidenceRefs;
  evidenceRefs.reserve(refs.size());
  // The strings are moved out of the array elements. Repeated references pass here, while
  // AgentLoopTerminalReceiptProof::isSelfConsistent() refuses them.
  for (json::Value& ref : refs) evidenceRefs.push_back(takeBoundedString(ref, maximumIdentifierBytes, code));
  auto sources = decodeSourceAvailability(field(object, "source_availability"), code, maximumFinalSources);
  // Members are matched by position, and many of them are strings or optional strings, so the
  // order must follow the declaration: the compiler would not notice two of the same type swapped.
  AgentLoopResponseFinalEvent final{std::move(header.identity),   header.sequence,
                                    std::move(modelCallID),       std::move(modelResponseID),
                                    status,                       std::move(canonicalText),
                                    std::move(canonicalTextSHA256), std::move(spokenSummary),
                                    std::move(spokenSummarySHA256), usage,
                                    std::move(controllerArguments), std::move(receiptDigest),
                                    std::move(responseReceiptDigest), std::move(evidenceRefs),
                                    std::move(sources)};
  return final;
}

AgentLoopEvent decodeError(json::Value& object) {
  const auto code = wire_codes::errorInvalid;
  if (!hasEventKeys(object, errorKeys)) refuse(code);
  Header header = readHeader(object);
  // Two codes meet here: errorCode is the one the event carries, while code is the one thrown when
  // the event itself is malformed.
  std::string errorCode = takeString(field(object, "code"), code);
  if (!AgentLoopValidation::isSafeName(errorCode)) refuse(code);
  const json::Value& retryable = field(object, "retryable");
  // Only true and false count; 0, 1, null and "true" are refused.
  if (!retryable.is_boolean()) refuse(code);
  return AgentLoopErrorEvent{std::move(header.identity), header.sequence, std::move(errorCode),
                             retryable.get<bool>()};
}

}  // namespace

// The result refers into the event and is valid only while that event lives unchanged. The lambda
// names its return type because plain deduction would drop the reference and return a copy. Every
// alternative of the variant needs a member called identity, or this does not compile.
const AgentLoopIdentity& identityOf(const AgentLoopEvent& event) noexcept {
  return std::visit([](const auto& alternative) -> const AgentLoopIdentity& { return alternative.identity; }, event);
}

std::int64_t sequenceOf(const AgentLoopEvent& event) noexcept {
  return std::visit([](const auto& alternative) { return alternative.sequence; }, event);
}

namespace AgentLoopWireDecoder {

AgentLoopEvent decode(std::string_view frame) {
  // The bound comes before the parse: no larger frame is ever read.
  if (frame.empty() || frame.size() > maximumFrameBytes) refuse(wire_codes::eventInvalid);
  json::Value root;
  try {
    // Parse errors become the protocol's own code, so a caller does not have to handle the JSON
    // library's exceptions for malformed text.
    root = json::parse(frame);
  } catch (const json::JsonException&) {
    refuse(wire_codes::eventInvalid);
  }
  if (!root.is_object()) refuse(wire_codes::eventInvalid);
  const auto type = root.find("type");
  if (type == root.end() || !type->is_string()) refuse(wire_codes::eventInvalid);
  // The name refers into the tree and is not moved out, so the tree reaches the decoder complete
  // and "type" still counts in its key set check.
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "turn.plan") return decodePlan(root);
  if (name == "tool.call") return decodeToolCall(root);
  if (name == "response.delta") return decodeDelta(root);
  if (name == "response.final") return decodeFinal(root);
  if (name == "agent.error") return decodeError(root);
  // Reached only by an object whose "type" is a string: "turn.plans" is unknown, whereas a type of
  // 7 or none at all was refused above as invalid. The names are compared exactly, case included.
  refuse(wire_codes::eventUnknown);
}

}  // namespace AgentLoopWireDecoder

}  // namespace roridud
