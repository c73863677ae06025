#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace roridud {

// The one error of the agent loop protocol: a stable snake_case code, which is also its whole description.
// Callers branch on the code, never on text. Other components (shadow rounds, host control, tool execution)
// throw the same type with codes of their own.
class AgentLoopProtocolError : public std::exception {
 public:
  explicit AgentLoopProtocolError(std::string_view code) : code_(code) {}

  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const char* what() const noexcept override { return code_.c_str(); }

  friend bool operator==(const AgentLoopProtocolError& a, const AgentLoopProtocolError& b) noexcept {
    return a.code_ == b.code_;
  }

 private:
  std::string code_;
};

// The codes the primary protocol raises.
namespace agent_loop_error {
inline constexpr std::string_view identityInvalid = "agent_identity_invalid";
inline constexpr std::string_view transcriptInvalid = "agent_transcript_invalid";
inline constexpr std::string_view contextInvalid = "agent_context_invalid";
inline constexpr std::string_view requestInvalid = "agent_request_invalid";
inline constexpr std::string_view requestTooLarge = "agent_request_too_large";
inline constexpr std::string_view priorRoundInvalid = "agent_prior_round_invalid";
inline constexpr std::string_view eventInvalid = "agent_event_invalid";
inline constexpr std::string_view eventUnknown = "agent_event_unknown";
inline constexpr std::string_view planInvalid = "agent_plan_invalid";
inline constexpr std::string_view planMatrixInvalid = "agent_plan_matrix_invalid";
inline constexpr std::string_view hostControlInvalid = "agent_host_control_invalid";
inline constexpr std::string_view toolCallInvalid = "agent_tool_call_invalid";
inline constexpr std::string_view responseDeltaInvalid = "agent_response_delta_invalid";
inline constexpr std::string_view responseFinalInvalid = "agent_response_final_invalid";
inline constexpr std::string_view errorInvalid = "agent_error_invalid";
inline constexpr std::string_view eventAfterTerminal = "agent_event_after_terminal";
inline constexpr std::string_view eventIdentityOrSequenceMismatch = "agent_event_identity_or_sequence_mismatch";
inline constexpr std::string_view eventLimitExceeded = "agent_event_limit_exceeded";
inline constexpr std::string_view toolLoopLimit = "agent_tool_loop_limit";
inline constexpr std::string_view streamIncomplete = "agent_stream_incomplete";
inline constexpr std::string_view terminalReceiptProofInvalid = "agent_terminal_receipt_proof_invalid";
}  // namespace agent_loop_error

}  // namespace roridud
