#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// The closed set of agent event kinds. The raw values are stored and sent as they stand (provider event
// envelopes, the script provider's lines); any other string is no kind.
enum class AgentEventKind {
  started,
  progress,
  question,
  approval,
  interactionSuperseded,
  interactionResolved,
  interactionUncertain,
  transportUncertain,
  completed,
  failed,
  cancelled,
};

template <>
struct RawValues<AgentEventKind> {
  static constexpr std::string_view typeName = "AgentEventKind";
  static constexpr std::pair<AgentEventKind, std::string_view> entries[] = {
      {AgentEventKind::started, "started"},
      {AgentEventKind::progress, "progress"},
      {AgentEventKind::question, "question"},
      {AgentEventKind::approval, "approval"},
      {AgentEventKind::interactionSuperseded, "interactionSuperseded"},
      {AgentEventKind::interactionResolved, "interactionResolved"},
      {AgentEventKind::interactionUncertain, "interactionUncertain"},
      {AgentEventKind::transportUncertain, "transportUncertain"},
      {AgentEventKind::completed, "completed"},
      {AgentEventKind::failed, "failed"},
      {AgentEventKind::cancelled, "cancelled"},
  };
};

}  // namespace roridud
