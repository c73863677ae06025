#pragma once

#include <string>

#include "agentloop/model/AgentLoopProtocolError.hpp"

namespace roridud::agent_loop_test {

// "accepted" when `build` returns, else the protocol error's code: tables of cases compare one string.
template <class Build>
std::string codeOf(Build build) {
  try {
    build();
    return "accepted";
  } catch (const AgentLoopProtocolError& error) {
    return error.code();
  }
}

}  // namespace roridud::agent_loop_test
