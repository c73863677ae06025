#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopRawValues.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// A shadow round: a speculative first round sent while the utterance is still being recognized, on the
// speculative transcript. It has message types of its own, a second protocol number, always round 0, and much
// tighter bounds than a primary round. It travels only over the gateway WebSocket.
// Threading: plain values and pure functions, all of this header.

namespace agent_shadow_error {
inline constexpr std::string_view transcriptInvalid = "agent_shadow_transcript_invalid";
inline constexpr std::string_view requestInvalid = "agent_shadow_request_invalid";
inline constexpr std::string_view requestTooLarge = "agent_shadow_request_too_large";
inline constexpr std::string_view eventInvalid = "agent_shadow_event_invalid";
inline constexpr std::string_view eventUnknown = "agent_shadow_event_unknown";
inline constexpr std::string_view eventBindingInvalid = "agent_shadow_event_binding_invalid";
inline constexpr std::string_view planInvalid = "agent_shadow_plan_invalid";
inline constexpr std::string_view deltaInvalid = "agent_shadow_delta_invalid";
inline constexpr std::string_view finalInvalid = "agent_shadow_final_invalid";
inline constexpr std::string_view errorInvalid = "agent_shadow_error_invalid";
inline constexpr std::string_view eventIdentityOrInputMismatch = "agent_shadow_event_identity_or_input_mismatch";
inline constexpr std::string_view eventLimitExceeded = "agent_shadow_event_limit_exceeded";
inline constexpr std::string_view eventAfterTerminal = "agent_shadow_event_after_terminal";
inline constexpr std::string_view streamIncomplete = "agent_shadow_stream_incomplete";
inline constexpr std::string_view streamInvalid = "agent_shadow_stream_invalid";
}  // namespace agent_shadow_error

enum class AgentLoopShadowInputAuthority : std::uint8_t { speculative };
enum class AgentLoopShadowDisposition : std::uint8_t { writeCandidate, lowRiskDirectResponse, deferAuthoritative };
enum class AgentLoopShadowFinalStatus : std::uint8_t { completed };

template <>
struct AgentLoopRawValues<AgentLoopShadowInputAuthority> {
  static constexpr RawValueTable<AgentLoopShadowInputAuthority, 1> table{{
      {AgentLoopShadowInputAuthority::speculative, "speculative"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopShadowDisposition> {
  static constexpr RawValueTable<AgentLoopShadowDisposition, 3> table{{
      {AgentLoopShadowDisposition::writeCandidate, "write_candidate"},
      {AgentLoopShadowDisposition::lowRiskDirectResponse, "low_risk_direct_response"},
      {AgentLoopShadowDisposition::deferAuthoritative, "defer_authoritative"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopShadowFinalStatus> {
  static constexpr RawValueTable<AgentLoopShadowFinalStatus, 1> table{{
      {AgentLoopShadowFinalStatus::completed, "completed"},
  }};
};

// What the user seems to be saying so far: the text untrimmed, its SHA-256 and a language tag.
class AgentLoopSpeculativeTranscript {
 public:
  static constexpr std::size_t maximumBytes = 65'536;

  // Throws AgentLoopProtocolError "agent_shadow_transcript_invalid" for a blank text, one over 65,536 bytes, or a
  // language the protocol refuses.
  AgentLoopSpeculativeTranscript(std::string text, std::string language);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& sha256() const noexcept { return sha256_; }
  [[nodiscard]] const std::string& language() const noexcept { return language_; }
  [[nodiscard]] AgentLoopShadowInputAuthority authority() const noexcept { return AgentLoopShadowInputAuthority::speculative; }
  [[nodiscard]] AgentLoopTranscriptSource source() const noexcept { return AgentLoopTranscriptSource::streaming; }

  [[nodiscard]] json::Value toJSON() const;

  friend bool operator==(const AgentLoopSpeculativeTranscript&, const AgentLoopSpeculativeTranscript&) = default;

 private:
  std::string text_;
  std::string sha256_;
  std::string language_;
};

// One "agent.shadow.request". A value that exists is valid and encodes within 262,144 bytes; it is only encoded.
class AgentLoopShadowRequest {
 public:
  static constexpr std::int64_t minimumDeadlineMilliseconds = 100;
  static constexpr std::int64_t maximumDeadlineMilliseconds = 5'000;
  static constexpr std::int64_t maximumSpeculationAttempt = 4;
  static constexpr std::size_t maximumEncodedBytes = 262'144;

  // Throws AgentLoopProtocolError "agent_shadow_request_invalid" (a round other than 0, a deadline outside 100 to
  // 5,000 ms, an attempt outside 1 to 4, a context too large to speculate on) or "agent_shadow_request_too_large";
  // an encoder failure passes through as json::JsonException.
  AgentLoopShadowRequest(AgentLoopIdentity identity, std::int64_t deadlineMilliseconds,
                         std::int64_t speculationAttempt, AgentLoopSpeculativeTranscript speculativeTranscript,
                         AgentLoopContext context);

  [[nodiscard]] std::string_view type() const noexcept { return "agent.shadow.request"; }
  [[nodiscard]] std::int64_t wireProtocol() const noexcept { return 2; }
  [[nodiscard]] std::int64_t shadowProtocol() const noexcept { return 2; }
  [[nodiscard]] const AgentLoopIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] std::int64_t deadlineMilliseconds() const noexcept { return deadlineMilliseconds_; }
  [[nodiscard]] std::int64_t speculationAttempt() const noexcept { return speculationAttempt_; }
  [[nodiscard]] const AgentLoopSpeculativeTranscript& speculativeTranscript() const noexcept {
    return speculativeTranscript_;
  }
  [[nodiscard]] const AgentLoopContext& context() const noexcept { return context_; }

  [[nodiscard]] json::Value toJSON() const;
  // The wire form: sorted keys, "/" unescaped, no white space.
  [[nodiscard]] std::string encoded() const;

  friend bool operator==(const AgentLoopShadowRequest&, const AgentLoopShadowRequest&) = default;

 private:
  AgentLoopIdentity identity_;
  std::int64_t deadlineMilliseconds_;
  std::int64_t speculationAttempt_;
  AgentLoopSpeculativeTranscript speculativeTranscript_;
  AgentLoopContext context_;
};

namespace AgentLoopShadowValidation {

// Whether a round context is small enough to send speculatively: at most 8 history entries of at most 8,192 bytes
// (32,768 in all), 8 evidence summaries of at most 4,096 bytes (32,768 in all) and 16 source entries.
[[nodiscard]] bool accepts(const AgentLoopContext& context) noexcept;

}  // namespace AgentLoopShadowValidation

// What every shadow event carries to bind it to its request; on the wire its fields are top-level keys.
struct AgentLoopShadowEventBinding {
  AgentLoopIdentity identity;
  AgentLoopShadowInputAuthority inputAuthority = AgentLoopShadowInputAuthority::speculative;
  std::int64_t speculationAttempt = 1;
  std::string transcriptSHA256;
  std::uint64_t privacyEpoch = 0;
  std::string capabilityDigest;
  std::int64_t sequence = 0;

  friend bool operator==(const AgentLoopShadowEventBinding&, const AgentLoopShadowEventBinding&) = default;
};

// "shadow.plan": the gateway's verdict on the speculative transcript.
struct AgentLoopShadowPlanEvent {
  static constexpr double minimumAnsweringConfidence = 0.8;

  AgentLoopShadowEventBinding binding;
  std::string modelCallID;
  AgentLoopShadowDisposition disposition = AgentLoopShadowDisposition::deferAuthoritative;
  std::string language;
  double confidence = 0;

  friend bool operator==(const AgentLoopShadowPlanEvent&, const AgentLoopShadowPlanEvent&) = default;
};

// "shadow.response.delta": one piece of the answer, 1 to 512 bytes.
struct AgentLoopShadowDeltaEvent {
  static constexpr std::size_t maximumDeltaBytes = 512;

  AgentLoopShadowEventBinding binding;
  std::string modelCallID;
  std::string responseID;
  std::int64_t index = 0;
  std::string delta;

  friend bool operator==(const AgentLoopShadowDeltaEvent&, const AgentLoopShadowDeltaEvent&) = default;
};

struct AgentLoopShadowUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t totalTokens = 0;

  friend bool operator==(const AgentLoopShadowUsage&, const AgentLoopShadowUsage&) = default;
};

// "shadow.response.final": the whole answer (at most 512 bytes) with its own hash.
struct AgentLoopShadowFinalEvent {
  static constexpr std::size_t maximumTextBytes = 512;

  AgentLoopShadowEventBinding binding;
  std::string modelCallID;
  std::string responseID;
  AgentLoopShadowFinalStatus status = AgentLoopShadowFinalStatus::completed;
  std::string canonicalText;
  std::string canonicalTextSHA256;
  std::optional<AgentLoopShadowUsage> usage;

  friend bool operator==(const AgentLoopShadowFinalEvent&, const AgentLoopShadowFinalEvent&) = default;
};

// "shadow.error": the gateway ended the shadow round.
struct AgentLoopShadowErrorEvent {
  AgentLoopShadowEventBinding binding;
  std::string code;
  bool retryable = false;
  bool providerStarted = false;

  friend bool operator==(const AgentLoopShadowErrorEvent&, const AgentLoopShadowErrorEvent&) = default;
};

// The cases plan, delta, final and error.
using AgentLoopShadowEvent =
    std::variant<AgentLoopShadowPlanEvent, AgentLoopShadowDeltaEvent, AgentLoopShadowFinalEvent, AgentLoopShadowErrorEvent>;

[[nodiscard]] const AgentLoopShadowEventBinding& bindingOf(const AgentLoopShadowEvent& event) noexcept;

namespace AgentLoopShadowWireDecoder {

inline constexpr std::size_t maximumFrameBytes = 16'384;

// One shadow event from one frame, as strictly as the primary decoder (exact key sets, no repeated keys). Keeps no
// state. Throws AgentLoopProtocolError; the first failing check decides the code.
[[nodiscard]] AgentLoopShadowEvent decode(std::string_view frame);

}  // namespace AgentLoopShadowWireDecoder

}  // namespace roridud
