#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/model/AgentSource.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// One agent session another tool published in "sessions.json". Outside input: every field is the writer's.
struct AgentSession {
  AgentSource source = AgentSource::codex;
  std::string sessionID;
  // The session's working directory.
  std::string cwd;
  std::string projectTitle;
  // Free-form; "waiting_input" means the session waits for the user.
  std::string status;
  // Seconds since 1970.
  double lastActivity = 0;
  // The pending question or approval, or empty.
  std::string pendingRequestID;
  // The action class of the pending approval, or empty.
  std::string pendingAction;

  static constexpr std::string_view waitingInputStatus = "waiting_input";

  // The source's raw value, ":" and the session identifier.
  [[nodiscard]] std::string id() const;
  // Every field but `lastActivity` agrees: a session chosen from one load still speaks for the same thing in a
  // fresh load although it was active since.
  [[nodiscard]] bool hasSameAuthority(const AgentSession& other) const;

  // The eight keys in the document's order.
  [[nodiscard]] json::Value toJson() const;
  // All eight keys are required and other keys are ignored; a source other than the two raw values fails.
  // Throws JsonException.
  [[nodiscard]] static AgentSession fromJson(const json::Value& value);

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

// The whole "sessions.json".
struct AgentSessionRegistryDocument {
  std::int64_t version = 1;
  // Seconds since 1970 when the writer produced the document.
  double generatedAt = 0;
  std::vector<AgentSession> sessions;

  [[nodiscard]] json::Value toJson() const;
  // Throws JsonException.
  [[nodiscard]] static AgentSessionRegistryDocument fromJson(json::Value value);

  friend bool operator==(const AgentSessionRegistryDocument&, const AgentSessionRegistryDocument&) = default;
};

}  // namespace roridud
