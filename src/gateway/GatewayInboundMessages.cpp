/*
 * Turns decoded gateway messages into typed values, or into none as soon as one check fails.
 * Nothing is stored between calls, so a refused message leaves no trace here. The speculative and
 * final readers both take their turn identity from parseTurn and then apply stricter rules of
 * their own; a final may also carry a review, which has its own reader. Speculative messages and
 * reviews must have exactly the expected keys, while turns and finals tolerate unknown ones.
 */
#include "gateway/GatewayInboundMessages.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "gateway/ASRTranscriptReviewCandidate.hpp"
#include "gateway/StrictJSONReaders.hpp"

namespace roridud {

namespace {

constexpr std::size_t maximumTranscriptBytes = 262'144;
constexpr std::size_t maximumReasonBytes = 512;
constexpr std::size_t maximumTraceMembers = 32;
// The trace and feature limits are compared with size(), so they count bytes, not characters: 96
// bytes hold only 32 characters of three UTF-8 bytes each.
constexpr std::size_t maximumTraceKeyBytes = 96;
constexpr std::size_t maximumTraceValueBytes = 24;
constexpr std::size_t maximumFeatures = 64;
constexpr std::size_t maximumFeatureBytes = 96;

// Equal size plus the presence of every listed key rules out extra members, but only while the
// list has no duplicates: {a, a, b} would accept an object holding a, b and x.
bool hasExactKeys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (memberOf(object, key) == nullptr) return false;
  }
  return true;
}

// The returned view points into the string held by the object, so it must not outlive the message.
// Absent and non-string members both give none.
std::optional<std::string_view> stringMember(const json::Value& object, std::string_view key) {
  const json::Value* value = memberOf(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The UUID text shape of the agent loop's validation: 36 bytes, hyphenated, either case.
bool isUUID(std::string_view text) { return text.size() == 36 && Uuid::parse(text).has_value(); }

// Decimal text of an unsigned 64-bit value as the platform reads it: digits with an optional "+", or "-"
// followed only by zeros.
bool isUnsignedDecimal(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '-') {
    text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
  }
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" ends up empty here and is refused, just as a lone "-" is above.
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives 18446744073709551615, the largest value; for a digit 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Gives none for an absent, non-string or unknown source alike, so each caller decides whether
// that refuses its message.
std::optional<AgentLoopTranscriptSource> sourceMember(const json::Value& object, std::string_view key) {
  const auto raw = stringMember(object, key);
  return raw ? transcriptSourceFromRaw(*raw) : std::nullopt;
}

}  // namespace

std::optional<double> GatewayTranscriptAssuranceWirePolicy::decode(const json::Value* confidence) {
  if (confidence == nullptr || !confidence->is_number()) return std::nullopt;
  const double value = confidence->get<double>();
  // The finiteness test is needed for NaN, which would pass both range comparisons because they
  // are false for it. Exactly 0 and 1 are accepted.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
  return value;
}

std::optional<TurnReference> GatewayInboundMessages::parseTurn(const json::Value& message, TurnMode defaultMode) {
  const auto idText = stringMember(message, "turn_id");
  if (!idText) return std::nullopt;
  const auto id = Uuid::parse(*idText);
  if (!id) return std::nullopt;
  // The range is checked on the wide integer, before the cast below: 4294967296 would otherwise
  // narrow to generation 0.
  const auto generation = StrictJSONInteger::parse(memberOf(message, "generation"));
  if (!generation || *generation < 1 || *generation > 0xFFFF'FFFFll) return std::nullopt;
  TurnMode mode = defaultMode;
  if (const auto modeText = stringMember(message, "mode")) {
    const auto parsed = turnModeFromRaw(*modeText);
    // An unknown mode string refuses the whole turn instead of falling back to the default.
    if (!parsed) return std::nullopt;
    mode = *parsed;
  }
  return TurnReference{*id, static_cast<std::uint32_t>(*generation), mode};
}

AgentLoopNegotiatedFeatures GatewayInboundMessages::parseAgentLoopFeatures(const json::Value* features) {
  AgentLoopNegotiatedFeatures granted;
  if (features == nullptr || !features->is_array() || features->size() > maximumFeatures) return granted;
  // Every entry is checked before any is granted, so one malformed entry withdraws the whole list:
  // a known name followed by "" grants nothing.
  for (const auto& entry : *features) {
    if (!entry.is_string()) return {};
    const auto& name = entry.get_ref<const std::string&>();
    if (name.empty() || name.size() > maximumFeatureBytes) return {};
  }
  for (const auto& entry : *features) {
    if (const auto feature = negotiatedFeatureFromRaw(entry.get_ref<const std::string&>())) granted.insert(*feature);
  }
  return granted;
}

// An empty object passes. Apart from the capture id, each key must end in "_ns" and hold its
// number as a string, not as a JSON number. The 24-byte limit leaves room for the 20 digits of the
// largest value plus a sign or a few leading zeros.
bool GatewayInboundMessages::validStrictRemoteTrace(const json::Value& trace) {
  if (!trace.is_object() || trace.size() > maximumTraceMembers) return false;
  for (const auto& [key, value] : trace.items()) {
    if (key.empty() || key.size() > maximumTraceKeyBytes || !value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (key == "client_capture_id") {
      if (!isUUID(text)) return false;
    } else if (!key.ends_with("_ns") || text.empty() || text.size() > maximumTraceValueBytes ||
               !isUnsignedDecimal(text)) {
      return false;
    }
  }
  return true;
}

std::optional<TurnSpeculativeTranscript> GatewayInboundMessages::parseSpeculativeTranscript(
    const json::Value& message) {
  static constexpr std::array<std::string_view, 10> keys{
      "type", "protocol", "turn_id", "generation", "mode", "attempt", "raw_text", "digest", "authoritative", "complete"};
  const bool hasTrace = memberOf(message, "trace") != nullptr;
  // With ten required keys, eleven members are accepted only when the extra one is "trace"; any
  // other addition refuses the message.
  if (!message.is_object() || message.size() != keys.size() + (hasTrace ? 1 : 0)) return std::nullopt;
  for (std::string_view key : keys) {
    if (memberOf(message, key) == nullptr) return std::nullopt;
  }
  // Comparing an optional with a value also refuses none, so a missing or mistyped member fails
  // here and in the protocol and Boolean checks below without a separate test.
  if (stringMember(message, "type") != "transcript.speculative") return std::nullopt;
  if (StrictJSONInteger::parse(memberOf(message, "protocol")) != 2) return std::nullopt;
  const auto idText = stringMember(message, "turn_id");
  const auto id = idText ? Uuid::parse(*idText) : std::nullopt;
  // parseTurn accepts an id in either case; here the text must equal its own lowercase form, so an
  // uppercase id is refused.
  if (!id || id->lowercaseString() != *idText) return std::nullopt;
  const auto turn = parseTurn(message, TurnMode::dictate);
  if (!turn || turn->mode != TurnMode::dictate) return std::nullopt;
  const auto attempt = StrictJSONUInt64::parse(memberOf(message, "attempt"));
  if (!attempt || *attempt < 1 || *attempt > 4) return std::nullopt;
  const auto rawText = boundedString(memberOf(message, "raw_text"), maximumTranscriptBytes);
  // Trimming only detects a blank transcript. The text is kept and hashed untrimmed, so the digest
  // must cover its surrounding spaces too.
  if (!rawText || text::trimmed(*rawText).empty()) return std::nullopt;
  const auto digest = boundedString(memberOf(message, "digest"), 64);
  if (!digest) return std::nullopt;
  if (StrictJSONBoolean::parse(memberOf(message, "authoritative")) != false) return std::nullopt;
  if (StrictJSONBoolean::parse(memberOf(message, "complete")) != false) return std::nullopt;
  if (hasTrace && !validStrictRemoteTrace(*memberOf(message, "trace"))) return std::nullopt;
  if (!hex::isLowercase(*digest, 64)) return std::nullopt;
  // The hash comes last because it is the costliest check, running over as much as 262144 bytes;
  // cheaper refusals happen first.
  if (crypto::sha256Hex(*rawText) != *digest) return std::nullopt;
  return TurnSpeculativeTranscript{*turn, *attempt, *rawText, *digest};
}

std::optional<ASRTranscriptReview> GatewayInboundMessages::parseTranscriptReview(const json::Value& review) {
  if (!hasExactKeys(review, {"schema", "reason", "selected_source", "candidates"})) return std::nullopt;
  const auto schema = stringMember(review, "schema");
  const auto reason = stringMember(review, "reason");
  // The key check above guarantees that the member exists, so it can be dereferenced. Only an
  // explicit JSON null is accepted: a review that already names a selection is refused.
  if (!schema || !reason || !memberOf(review, "selected_source")->is_null()) return std::nullopt;
  const json::Value& candidates = *memberOf(review, "candidates");
  if (!candidates.is_array() || candidates.size() != 2) return std::nullopt;
  std::vector<ASRTranscriptReviewCandidate> parsed;
  for (const auto& entry : candidates) {
    if (!hasExactKeys(entry, {"source", "text", "confidence"})) return std::nullopt;
    const auto source = sourceMember(entry, "source");
    const auto text = boundedString(memberOf(entry, "text"), ASRTranscriptReviewCandidate::maximumTextBytes);
    if (!source || !text) return std::nullopt;
    const json::Value* confidenceValue = memberOf(entry, "confidence");
    std::optional<double> confidence;
    // Null means that no confidence was given and is kept as none. Any other value must decode, so
    // 1.2 refuses the whole review.
    if (!confidenceValue->is_null()) {
      confidence = GatewayTranscriptAssuranceWirePolicy::decode(confidenceValue);
      if (!confidence) return std::nullopt;
    }
    auto candidate = ASRTranscriptReviewCandidate::make(*source, *text, confidence);
    if (!candidate) return std::nullopt;
    parsed.push_back(std::move(*candidate));
  }
  // Up to here the schema and reason are only known to be strings; their content is left to make,
  // which may still give none.
  return ASRTranscriptReview::make(*schema, *reason, std::nullopt, std::move(parsed));
}

// Neither "type" nor "protocol" is read here, so recognising a final is up to the caller.
std::optional<TurnFinalResult> GatewayInboundMessages::parseFinal(const json::Value& message) {
  const auto turn = parseTurn(message, TurnMode::dictate);
  if (!turn || turn->mode != TurnMode::dictate) return std::nullopt;
  auto resultID = boundedString(memberOf(message, "result_id"), TurnFinalResult::maximumResultIDBytes);
  auto rawText = boundedString(memberOf(message, "raw_text"), maximumTranscriptBytes);
  auto finalText = boundedString(memberOf(message, "final_text"), maximumTranscriptBytes);
  auto reason = boundedString(memberOf(message, "reason"), maximumReasonBytes, std::string());
  // Only the result id is tested for emptiness here; the reason is the one field read with a
  // fallback, the empty string.
  if (!resultID || resultID->empty() || !rawText || !finalText || !reason) return std::nullopt;
  const auto authoritative = StrictJSONBoolean::parse(memberOf(message, "authoritative"));
  const auto complete = StrictJSONBoolean::parse(memberOf(message, "complete"));
  const auto degraded = StrictJSONBoolean::parse(memberOf(message, "degraded"));
  const auto requiresConfirmation = StrictJSONBoolean::parse(memberOf(message, "requires_confirmation"));
  const auto retryable = StrictJSONBoolean::parse(memberOf(message, "retryable"));
  if (!authoritative || !complete || !degraded || !requiresConfirmation || !retryable) return std::nullopt;
  const json::Value* flagsValue = memberOf(message, "risk_flags");
  // The list itself is required, but it may be empty.
  if (flagsValue == nullptr || !flagsValue->is_array() || flagsValue->size() > TurnFinalResult::maximumRiskFlags) return std::nullopt;
  std::vector<std::string> riskFlags;
  for (const auto& flag : *flagsValue) {
    if (!flag.is_string() || flag.get_ref<const std::string&>().size() > TurnFinalResult::maximumRiskFlagBytes) return std::nullopt;
    riskFlags.push_back(flag.get<std::string>());
  }
  const auto source = sourceMember(message, "transcript_source");
  // A result that is both authoritative and complete must name a known source. Otherwise a missing
  // or unknown source is simply passed on as none.
  if (*authoritative && *complete && !source) return std::nullopt;
  // Unlike in a review, an unusable confidence does not refuse the message: 1.2 becomes none.
  const auto confidence = GatewayTranscriptAssuranceWirePolicy::decode(memberOf(message, "transcript_confidence"));
  std::optional<ASRTranscriptReview> review;
  // An absent review is fine, but one that is present must parse; even an explicit null refuses
  // the final.
  if (const json::Value* reviewValue = memberOf(message, "transcript_review")) {
    review = parseTranscriptReview(*reviewValue);
    if (!review) return std::nullopt;
  }
  // The values are matched by position, and neighbours share types, so swapping two strings or two
  // Booleans would still compile.
  return TurnFinalResult{turn->id,        turn->generation,       std::move(*resultID), std::move(*rawText),
                         std::move(*finalText), *authoritative,   *complete,            *degraded,
                         *requiresConfirmation, *retryable,       std::move(*reason),   std::move(riskFlags),
                         source,          confidence,             std::move(review)};
}

}  // namespace roridud
