#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {
namespace {

constexpr std::pair<ResponseMode, AgentLoopResponseMode> wireSpelling[] = {
    {ResponseMode::automatic, AgentLoopResponseMode::automatic},
    {ResponseMode::silent, AgentLoopResponseMode::silent},
    {ResponseMode::fullySilent, AgentLoopResponseMode::fullySilent},
};

}  // namespace

AgentLoopResponseMode agentLoopResponseMode(ResponseMode mode) noexcept {
  for (const auto& [local, wire] : wireSpelling) {
    if (local == mode) return wire;
  }
  return AgentLoopResponseMode::fullySilent;
}

ResponseMode responseMode(AgentLoopResponseMode mode) noexcept {
  for (const auto& [local, wire] : wireSpelling) {
    if (wire == mode) return local;
  }
  return ResponseMode::fullySilent;
}

}  // namespace roridud
