/*
 * Builds and bounds the outgoing speculative request, and turns an incoming frame into one typed
 * event or throws AgentLoopProtocolError. A request checks its parts on construction, then
 * measures its own encoded text. On the way in, decode parses the frame, picks the event by its
 * type key and requires the exact key set; the per-event decoders run only after that, because
 * their field helper reads keys without testing that they exist. Each decoder calls binding for
 * the shared keys before it checks its own. Nothing is remembered between frames, so order across
 * events is not checked here.
 */
#include "agentloop/model/AgentLoopShadow.hpp"

#include <array>
#include <cmath>
#include <span>

#include "agentloop/model/AgentLoopJSONCoding.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {
namespace {

namespace shadow_codes = agent_shadow_error;

// The total binds as well as the entry limit: eight entries of 8,192 bytes would be 65,536, so
// five entries of 7,000 bytes (35,000) are refused although each one fits.
constexpr std::size_t shadowHistoryEntries = 8;
constexpr std::size_t shadowHistoryEntryBytes = 8'192;
constexpr std::size_t shadowHistoryBytes = 32'768;
// Eight summaries of 4,096 bytes come to exactly 32,768, so with these numbers the total refuses
// nothing that the count and the item limit let through. It starts to matter once either of them
// is raised.
constexpr std::size_t shadowEvidenceItems = 8;
constexpr std::size_t shadowEvidenceSummaryBytes = 4'096;
constexpr std::size_t shadowEvidenceBytes = 32'768;
constexpr std::size_t shadowSourceEntries = 16;
// Exclusive: 255 is the last sequence that decodes.
constexpr std::int64_t shadowSequenceLimit = 256;

// The array length is part of the exact size test in decode, so it must equal the number of keys
// listed. A length set too high would leave empty names at the end, and every event would then
// need a key with an empty name.
constexpr std::array<std::string_view, 14> shadowBaseKeys = {
    "type",     "protocol",    "shadow_protocol",     "conversation_id",   "turn_id",       "generation",
    "round",    "attempt_id",  "input_authority",     "speculation_attempt", "transcript_sha256",
    "privacy_epoch", "capability_digest", "sequence"};
constexpr std::array<std::string_view, 4> shadowPlanKeys = {"model_call_id", "disposition", "language", "confidence"};
constexpr std::array<std::string_view, 4> shadowDeltaKeys = {"model_call_id", "response_id", "index", "delta"};
constexpr std::array<std::string_view, 6> shadowFinalKeys = {"model_call_id",  "response_id", "status",
                                                             "canonical_text", "canonical_text_sha256", "usage"};
constexpr std::array<std::string_view, 3> shadowErrorKeys = {"code", "retryable", "provider_started"};
constexpr std::array<std::string_view, 3> shadowUsageKeys = {"input_tokens", "output_tokens", "total_tokens"};

// Being noreturn lets callers use a value right after its check, such as the dereferenced
// disposition in decodeShadowPlan, and lets decode end without a return statement.
[[noreturn]] void refuseShadow(std::string_view code) { throw AgentLoopProtocolError(code); }

// Tests presence only and does not notice extra keys. Callers pair it with a size comparison,
// which together prove an exact key set as long as the listed names are distinct.
bool shadowHoldsKeys(const json::Value& object, std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (object.find(key) == object.end()) return false;
  }
  return true;
}

// Precondition: the key is present. A missing key would dereference the end iterator, so keysFit
// must have passed before any decoder reaches this.
const json::Value& shadowField(const json::Value& object, std::string_view key) { return *object.find(key); }

// The reference points into the parsed document and is valid only while that document lives; the
// decoders copy what they put into an event.
const std::string& shadowString(const json::Value& value, std::string_view code) {
  if (!value.is_string()) refuseShadow(code);
  return value.get_ref<const std::string&>();
}

}  // namespace

namespace AgentLoopShadowJSON {

// The integer under `key`: present, a finite whole JSON number from 0 to below 2^63.
std::int64_t integer(const json::Value& object, std::string_view key, std::string_view code) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) refuseShadow(code);
  const double number = found->get<double>();
  // A value written 3.0 passes as 3, while 2.5 differs from its floor and is refused. The upper
  // bound is 2^63 itself because a double cannot hold 2^63 - 1; casting a value from there up
  // would be undefined, so this test must precede the cast.
  if (!std::isfinite(number) || number != std::floor(number) || number < 0 || number >= 9223372036854775808.0) {
    refuseShadow(code);
  }
  return static_cast<std::int64_t>(number);
}

// The usage under `key`: null for none, or exactly the three counts with a total at least either part.
std::optional<AgentLoopShadowUsage> usage(const json::Value& object, std::string_view key, std::string_view code) {
  const auto found = object.find(key);
  if (found == object.end()) refuseShadow(code);
  if (found->is_null()) return std::nullopt;
  if (!found->is_object() || found->size() != shadowUsageKeys.size() || !shadowHoldsKeys(*found, shadowUsageKeys)) {
    refuseShadow(code);
  }
  AgentLoopShadowUsage counts{integer(*found, "input_tokens", code), integer(*found, "output_tokens", code),
                              integer(*found, "total_tokens", code)};
  // An inconsistent total is reported as finalInvalid whatever code the caller passed. Input 10,
  // output 5 and total 12 is accepted, since the total need not equal the sum; total 9 is refused.
  if (counts.totalTokens < counts.inputTokens || counts.totalTokens < counts.outputTokens) {
    refuseShadow(shadow_codes::finalInvalid);
  }
  return counts;
}

}  // namespace AgentLoopShadowJSON

namespace {

// Reads the shared keys and checks their form and range only; it does not compare them with the
// request that was sent. Wrong types or forms raise the caller's code, so the same mistake is
// reported as a plan, delta, final or error failure depending on the event.
AgentLoopShadowEventBinding binding(const json::Value& object, std::string_view code) {
  using AgentLoopShadowJSON::integer;
  if (integer(object, "protocol", code) != 2 || integer(object, "shadow_protocol", code) != 2 ||
      integer(object, "round", code) != 0) {
    refuseShadow(code);
  }
  const std::int64_t generation = integer(object, "generation", code);
  const std::int64_t privacyEpoch = integer(object, "privacy_epoch", code);
  const std::string& conversation = shadowString(shadowField(object, "conversation_id"), code);
  const std::string& turn = shadowString(shadowField(object, "turn_id"), code);
  const std::string& attempt = shadowString(shadowField(object, "attempt_id"), code);
  // The cast cannot wrap because integer has already refused negatives. The literal round 0 agrees
  // with the check above.
  AgentLoopIdentity identity(conversation, turn, static_cast<std::uint64_t>(generation), 0, attempt);
  if (shadowString(shadowField(object, "input_authority"), code) != "speculative") refuseShadow(code);
  const std::int64_t attemptNumber = integer(object, "speculation_attempt", code);
  const std::string& transcript = shadowString(shadowField(object, "transcript_sha256"), code);
  const std::string& capability = shadowString(shadowField(object, "capability_digest"), code);
  if (!AgentLoopValidation::isSHA256(transcript) || !AgentLoopValidation::isSHA256(capability)) refuseShadow(code);
  const std::int64_t sequence = integer(object, "sequence", code);
  // Range failures have their own code: sequence 256 raises eventBindingInvalid, while sequence -1
  // has already failed in integer with the caller's code.
  if (attemptNumber < 1 || attemptNumber > AgentLoopShadowRequest::maximumSpeculationAttempt ||
      static_cast<std::uint64_t>(privacyEpoch) >= agentLoopExactIntegerLimit || sequence >= shadowSequenceLimit) {
    refuseShadow(shadow_codes::eventBindingInvalid);
  }
  return AgentLoopShadowEventBinding{std::move(identity), AgentLoopShadowInputAuthority::speculative, attemptNumber,
                                     transcript,          static_cast<std::uint64_t>(privacyEpoch), capability,
                                     sequence};
}

const std::string& shadowSafeName(const json::Value& object, std::string_view key, std::string_view code) {
  const std::string& name = shadowString(shadowField(object, key), code);
  if (!AgentLoopValidation::isSafeName(name)) refuseShadow(code);
  return name;
}

AgentLoopShadowEvent decodeShadowPlan(const json::Value& object) {
  const auto code = shadow_codes::planInvalid;
  AgentLoopShadowEventBinding bound = binding(object, code);
  std::string modelCallID = shadowSafeName(object, "model_call_id", code);
  const auto disposition = fromRawValue<AgentLoopShadowDisposition>(shadowString(shadowField(object, "disposition"), code));
  if (!disposition) refuseShadow(code);
  std::string language = shadowString(shadowField(object, "language"), code);
  if (!AgentLoopValidation::isLanguage(language)) refuseShadow(code);
  const json::Value& confidenceValue = shadowField(object, "confidence");
  if (!confidenceValue.is_number()) refuseShadow(code);
  const double confidence = confidenceValue.get<double>();
  if (!std::isfinite(confidence) || confidence < 0 || confidence > 1) refuseShadow(code);
  // Answering directly has stricter terms than the other dispositions: a concrete language, with
  // "auto" refused in any letter case, and confidence of at least 0.8. A confidence of 0.79 is
  // refused here but passes for write_candidate.
  if (*disposition == AgentLoopShadowDisposition::lowRiskDirectResponse &&
      (text::lowercased(language) == "auto" || confidence < AgentLoopShadowPlanEvent::minimumAnsweringConfidence)) {
    refuseShadow(code);
  }
  return AgentLoopShadowPlanEvent{std::move(bound), std::move(modelCallID), *disposition, std::move(language),
                                  confidence};
}

AgentLoopShadowEvent decodeShadowDelta(const json::Value& object) {
  const auto code = shadow_codes::deltaInvalid;
  AgentLoopShadowEventBinding bound = binding(object, code);
  std::string modelCallID = shadowSafeName(object, "model_call_id", code);
  std::string responseID = shadowSafeName(object, "response_id", code);
  const std::int64_t index = AgentLoopShadowJSON::integer(object, "index", code);
  std::string delta = shadowString(shadowField(object, "delta"), code);
  // The piece is not trimmed, so a single space is a valid delta. The limit counts bytes, not
  // characters.
  if (delta.empty() || delta.size() > AgentLoopShadowDeltaEvent::maximumDeltaBytes) refuseShadow(code);
  return AgentLoopShadowDeltaEvent{std::move(bound), std::move(modelCallID), std::move(responseID), index,
                                   std::move(delta)};
}

AgentLoopShadowEvent decodeShadowFinal(const json::Value& object) {
  const auto code = shadow_codes::finalInvalid;
  AgentLoopShadowEventBinding bound = binding(object, code);
  std::string modelCallID = shadowSafeName(object, "model_call_id", code);
  std::string responseID = shadowSafeName(object, "response_id", code);
  if (shadowString(shadowField(object, "status"), code) != "completed") refuseShadow(code);
  std::string text = shadowString(shadowField(object, "canonical_text"), code);
  // Unlike a delta, the whole answer may not be blank. Trimming serves this test only; the text is
  // kept and hashed as received.
  if (text.size() > AgentLoopShadowFinalEvent::maximumTextBytes || text::trimmed(text).empty()) refuseShadow(code);
  std::string textSHA256 = shadowString(shadowField(object, "canonical_text_sha256"), code);
  // The hash is recomputed over the decoded string, not over its escaped JSON form, and compared
  // as text.
  if (!AgentLoopValidation::isSHA256(textSHA256) || textSHA256 != crypto::sha256Hex(std::string_view(text))) {
    refuseShadow(code);
  }
  auto usage = AgentLoopShadowJSON::usage(object, "usage", code);
  return AgentLoopShadowFinalEvent{std::move(bound),      std::move(modelCallID),
                                   std::move(responseID), AgentLoopShadowFinalStatus::completed,
                                   std::move(text),       std::move(textSHA256),
                                   usage};
}

AgentLoopShadowEvent decodeShadowError(const json::Value& object) {
  const auto code = shadow_codes::errorInvalid;
  AgentLoopShadowEventBinding bound = binding(object, code);
  const std::string& errorCode = shadowSafeName(object, "code", code);
  // Only the second prefix includes its underscore: "quota" alone is refused, while "shadow" alone
  // passes this test.
  if (!errorCode.starts_with("shadow") && !errorCode.starts_with("quota_")) refuseShadow(code);
  const json::Value& retryable = shadowField(object, "retryable");
  const json::Value& providerStarted = shadowField(object, "provider_started");
  // Only JSON true and false pass; 0 or "false" is refused.
  if (!retryable.is_boolean() || !providerStarted.is_boolean()) refuseShadow(code);
  return AgentLoopShadowErrorEvent{std::move(bound), errorCode, retryable.get<bool>(), providerStarted.get<bool>()};
}

// Both limits are inclusive, and an empty list passes.
bool shadowBytesWithin(const std::vector<std::size_t>& sizes, std::size_t each, std::size_t total) {
  std::size_t sum = 0;
  for (const std::size_t size : sizes) {
    if (size > each) return false;
    sum += size;
  }
  return sum <= total;
}

}  // namespace

// --- Request ---------------------------------------------------------------------------------------------------

AgentLoopSpeculativeTranscript::AgentLoopSpeculativeTranscript(std::string text, std::string language)
    : text_(std::move(text)), language_(std::move(language)) {
  if (text::trimmed(text_).empty() || text_.size() > maximumBytes || !AgentLoopValidation::isLanguage(language_)) {
    throw AgentLoopProtocolError(shadow_codes::transcriptInvalid);
  }
  // Computed once the checks pass, over the untrimmed text, so surrounding white space changes the
  // hash.
  sha256_ = crypto::sha256Hex(std::string_view(text_));
}

json::Value AgentLoopSpeculativeTranscript::toJSON() const {
  return json::Value{{"text", text_},
                     {"sha256", sha256_},
                     {"language", language_},
                     {"authority", agent_loop_json::encode(authority())},
                     {"source", agent_loop_json::encode(source())}};
}

AgentLoopShadowRequest::AgentLoopShadowRequest(AgentLoopIdentity identity, std::int64_t deadlineMilliseconds,
                                               std::int64_t speculationAttempt,
                                               AgentLoopSpeculativeTranscript speculativeTranscript,
                                               AgentLoopContext context)
    : identity_(std::move(identity)),
      deadlineMilliseconds_(deadlineMilliseconds),
      speculationAttempt_(speculationAttempt),
      speculativeTranscript_(std::move(speculativeTranscript)),
      context_(std::move(context)) {
  if (identity_.round() != 0 || deadlineMilliseconds_ < minimumDeadlineMilliseconds ||
      deadlineMilliseconds_ > maximumDeadlineMilliseconds || speculationAttempt_ < 1 ||
      speculationAttempt_ > maximumSpeculationAttempt || !AgentLoopShadowValidation::accepts(context_)) {
    throw AgentLoopProtocolError(shadow_codes::requestInvalid);
  }
  // Measured on the finished wire text, so keys and JSON escapes count too and parts that each fit
  // can still be too large together. It runs last because encoding needs every member set.
  if (encoded().size() > maximumEncodedBytes) throw AgentLoopProtocolError(shadow_codes::requestTooLarge);
}

json::Value AgentLoopShadowRequest::toJSON() const {
  return json::Value{{"type", type()},
                     {"protocol", wireProtocol()},
                     {"shadow_protocol", shadowProtocol()},
                     {"identity", identity_.toJSON()},
                     {"deadline_ms", deadlineMilliseconds_},
                     {"speculation_attempt", speculationAttempt_},
                     {"speculative_transcript", speculativeTranscript_.toJSON()},
                     {"context", context_.toJSON()}};
}

// The constructor's size check uses this same text, so changing the write options also changes
// which requests are accepted.
std::string AgentLoopShadowRequest::encoded() const {
  return json::write(toJSON(), json::WriteOptions{.escapeSlashes = false});
}

namespace AgentLoopShadowValidation {

// The counts are tested before the byte sums, and sizes are in bytes of text, without JSON
// escapes.
bool accepts(const AgentLoopContext& context) noexcept {
  std::vector<std::size_t> history;
  for (const auto& entry : context.conversationHistory()) history.push_back(entry.text.size());
  std::vector<std::size_t> evidence;
  for (const auto& item : context.evidence()) evidence.push_back(item.summary.size());
  return history.size() <= shadowHistoryEntries &&
         shadowBytesWithin(history, shadowHistoryEntryBytes, shadowHistoryBytes) &&
         evidence.size() <= shadowEvidenceItems &&
         shadowBytesWithin(evidence, shadowEvidenceSummaryBytes, shadowEvidenceBytes) &&
         context.sourceAvailability().size() <= shadowSourceEntries;
}

}  // namespace AgentLoopShadowValidation

// --- Events ----------------------------------------------------------------------------------------------------

const AgentLoopShadowEventBinding& bindingOf(const AgentLoopShadowEvent& event) noexcept {
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // caller would get a dangling reference. A new event alternative needs a member called binding.
  return std::visit([](const auto& alternative) -> const AgentLoopShadowEventBinding& { return alternative.binding; },
                    event);
}

namespace AgentLoopShadowWireDecoder {

AgentLoopShadowEvent decode(std::string_view frame) {
  // The size is tested before parsing, so an oversized frame costs no parse.
  if (frame.empty() || frame.size() > maximumFrameBytes) refuseShadow(shadow_codes::eventInvalid);
  json::Value root;
  try {
    root = json::parse(frame);
  } catch (const json::JsonException&) {
    refuseShadow(shadow_codes::eventInvalid);
  }
  if (!root.is_object()) refuseShadow(shadow_codes::eventInvalid);
  const auto type = root.find("type");
  if (type == root.end() || !type->is_string()) refuseShadow(shadow_codes::eventInvalid);
  const std::string& name = type->get_ref<const std::string&>();
  // Equal size plus presence of all names leaves no room for an extra key: a plan must have 14 + 4
  // = 18 keys, an error 14 + 3 = 17.
  const auto keysFit = [&root](std::span<const std::string_view> own) {
    return root.size() == shadowBaseKeys.size() + own.size() && shadowHoldsKeys(root, shadowBaseKeys) &&
           shadowHoldsKeys(root, own);
  };
  if (name == "shadow.plan") {
    if (!keysFit(shadowPlanKeys)) refuseShadow(shadow_codes::planInvalid);
    return decodeShadowPlan(root);
  }
  if (name == "shadow.response.delta") {
    if (!keysFit(shadowDeltaKeys)) refuseShadow(shadow_codes::deltaInvalid);
    return decodeShadowDelta(root);
  }
  if (name == "shadow.response.final") {
    if (!keysFit(shadowFinalKeys)) refuseShadow(shadow_codes::finalInvalid);
    return decodeShadowFinal(root);
  }
  if (name == "shadow.error") {
    if (!keysFit(shadowErrorKeys)) refuseShadow(shadow_codes::errorInvalid);
    return decodeShadowError(root);
  }
  // Reached for any other type string, whatever its keys, since key sets are compared only once
  // the type is recognized.
  refuseShadow(shadow_codes::eventUnknown);
}

}  // namespace AgentLoopShadowWireDecoder

}  // namespace roridud
