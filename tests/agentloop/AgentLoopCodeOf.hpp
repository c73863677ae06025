#pragma once

#include <exception>
#include <string>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Json.hpp"

namespace roridud::agent_loop_test {

// "accepted" when `build` returns, else the protocol error's code: tables of cases compare one string. Any other
// exception is a fault, named in the answer so that a table shows which of its rows let it through.
template <class Build>
std::string codeOf(Build build) {
  try {
    build();
    return "accepted";
  } catch (const AgentLoopProtocolError& error) {
    return error.code();
  } catch (const std::exception& error) {
    return std::string("not a protocol error: ") + error.what();
  }
}

// One row of a wire decoder's table: a valid frame with one field set (or removed, or left alone when `pointer` is
// null) and the code the decoder must answer.
struct WireFieldCase {
  const char* name;
  const std::string& base;
  const char* pointer;
  json::Value value;
  bool remove = false;
  std::string expected = "accepted";

  [[nodiscard]] std::string frame() const {
    json::Value event = json::parse(base);
    if (pointer != nullptr) {
      const json::Value::json_pointer at(pointer);
      if (remove) {
        event.at(at.parent_pointer()).erase(at.back());
      } else {
        event[at] = value;
      }
    }
    return event.dump();
  }
};

}  // namespace roridud::agent_loop_test
