/*
 * Defines the fixed word lists of the protocol as small enums, and pairs each enum with a table
 * that links its cases to their text. The tables are specializations of one template, so generic
 * code can find the right one from the enum type alone. Everything is constexpr and holds no
 * changing state. The numeric values follow declaration order and are separate from the text, so
 * renaming a C++ case leaves its string alone, while editing a string changes the protocol. A new
 * case needs an enumerator, a row in its table and a larger entry count there.
 */
#pragma once

#include <cstdint>

#include "agentloop/model/AgentLoopRawValues.hpp"
#include "agentloop/model/AgentLoopTranscriptSource.hpp"

namespace roridud {

// The closed vocabularies of the agent loop protocol. Each case's raw value is the exact string on the wire.

enum class AgentLoopResponseMode : std::uint8_t { automatic, silent, fullySilent };
// A tool call has to name the same class as the capability it refers to; the event accumulator
// refuses the call when the two differ.
enum class AgentLoopActionClass : std::uint8_t { read, proposal, effect };
// Results with any of these statuses count against the turn's tool budget, since the accumulator
// counts results without looking at how they ended: one ok and one denied use up two.
enum class AgentLoopToolResultStatus : std::uint8_t { ok, error, denied, cancelled, ambiguous };
enum class AgentLoopOutcome : std::uint8_t { write, answer, act, converse, record, control };
// The step fixes how a round may end. The accumulator lets generatedWriteArtifact and
// directResponse stream text and finish as completed, pairs toolCalls with requiresTool, and pairs
// writeArtifact and hostTerminal with planOnly.
enum class AgentLoopNextStep : std::uint8_t {
  writeArtifact,
  generatedWriteArtifact,
  directResponse,
  toolCalls,
  hostTerminal
};
enum class AgentLoopRequestedSurface : std::uint8_t { automatic, voice, text, both };
enum class AgentLoopToolRequirement : std::uint8_t { none, required };
enum class AgentLoopRiskLevel : std::uint8_t { low, medium, high };
enum class AgentLoopSessionAction : std::uint8_t { start, continueSession, end };
// Has to agree with the plan's AgentLoopNextStep; checkFinalStatus in the accumulator holds the
// pairing, so a new case here needs a branch there too.
enum class AgentLoopFinalStatus : std::uint8_t { completed, requiresTool, planOnly };
enum class AgentLoopSourceRequirement : std::uint8_t { required, optional };
enum class AgentLoopSourceStatus : std::uint8_t { available, unavailable, degraded };

// `auto` and `continue` are C++ keywords: those cases are spelt automatic and continueSession.

template <>
struct AgentLoopRawValues<AgentLoopResponseMode> {
  static constexpr RawValueTable<AgentLoopResponseMode, 3> table{{
      {AgentLoopResponseMode::automatic, "auto"},
      {AgentLoopResponseMode::silent, "silent"},
      {AgentLoopResponseMode::fullySilent, "fully_silent"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopActionClass> {
  static constexpr RawValueTable<AgentLoopActionClass, 3> table{{
      {AgentLoopActionClass::read, "read"},
      {AgentLoopActionClass::proposal, "proposal"},
      {AgentLoopActionClass::effect, "effect"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopToolResultStatus> {
  static constexpr RawValueTable<AgentLoopToolResultStatus, 5> table{{
      {AgentLoopToolResultStatus::ok, "ok"},
      {AgentLoopToolResultStatus::error, "error"},
      {AgentLoopToolResultStatus::denied, "denied"},
      {AgentLoopToolResultStatus::cancelled, "cancelled"},
      {AgentLoopToolResultStatus::ambiguous, "ambiguous"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopOutcome> {
  static constexpr RawValueTable<AgentLoopOutcome, 6> table{{
      {AgentLoopOutcome::write, "write"},
      {AgentLoopOutcome::answer, "answer"},
      {AgentLoopOutcome::act, "act"},
      {AgentLoopOutcome::converse, "converse"},
      {AgentLoopOutcome::record, "record"},
      {AgentLoopOutcome::control, "control"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopNextStep> {
  // Names of several words are snake_case on the wire, so the text can't be derived from the
  // enumerator: toolCalls is "tool_calls".
  static constexpr RawValueTable<AgentLoopNextStep, 5> table{{
      {AgentLoopNextStep::writeArtifact, "write_artifact"},
      {AgentLoopNextStep::generatedWriteArtifact, "generated_write_artifact"},
      {AgentLoopNextStep::directResponse, "direct_response"},
      {AgentLoopNextStep::toolCalls, "tool_calls"},
      {AgentLoopNextStep::hostTerminal, "host_terminal"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopRequestedSurface> {
  static constexpr RawValueTable<AgentLoopRequestedSurface, 4> table{{
      {AgentLoopRequestedSurface::automatic, "auto"},
      {AgentLoopRequestedSurface::voice, "voice"},
      {AgentLoopRequestedSurface::text, "text"},
      {AgentLoopRequestedSurface::both, "both"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopToolRequirement> {
  static constexpr RawValueTable<AgentLoopToolRequirement, 2> table{{
      {AgentLoopToolRequirement::none, "none"},
      {AgentLoopToolRequirement::required, "required"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopRiskLevel> {
  static constexpr RawValueTable<AgentLoopRiskLevel, 3> table{{
      {AgentLoopRiskLevel::low, "low"},
      {AgentLoopRiskLevel::medium, "medium"},
      {AgentLoopRiskLevel::high, "high"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopSessionAction> {
  static constexpr RawValueTable<AgentLoopSessionAction, 3> table{{
      {AgentLoopSessionAction::start, "start"},
      {AgentLoopSessionAction::continueSession, "continue"},
      {AgentLoopSessionAction::end, "end"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopFinalStatus> {
  static constexpr RawValueTable<AgentLoopFinalStatus, 3> table{{
      {AgentLoopFinalStatus::completed, "completed"},
      {AgentLoopFinalStatus::requiresTool, "requires_tool"},
      {AgentLoopFinalStatus::planOnly, "plan_only"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopSourceRequirement> {
  // "required" is also a word of AgentLoopToolRequirement. The enum type chosen by the caller
  // decides which list a string is read against, not the string itself.
  static constexpr RawValueTable<AgentLoopSourceRequirement, 2> table{{
      {AgentLoopSourceRequirement::required, "required"},
      {AgentLoopSourceRequirement::optional, "optional"},
  }};
};

template <>
struct AgentLoopRawValues<AgentLoopSourceStatus> {
  // The hash of AgentLoopSourceAvailability uses the numeric value of this enum, so reordering the
  // cases alters hashes but not the wire text.
  static constexpr RawValueTable<AgentLoopSourceStatus, 3> table{{
      {AgentLoopSourceStatus::available, "available"},
      {AgentLoopSourceStatus::unavailable, "unavailable"},
      {AgentLoopSourceStatus::degraded, "degraded"},
  }};
};

}  // namespace roridud
