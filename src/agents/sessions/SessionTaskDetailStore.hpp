#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/sessions/AgentSession.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// What one "session-details" file holds: a short, safe summary of the task last sent to a session, for the
// other agent tools to show or speak.
struct SessionTaskDetail {
  std::int64_t version = 1;
  std::string source;
  std::string sessionID;
  // 1 to 140 characters.
  std::string taskSummary;
  // Seconds since 1970.
  double updatedAt = 0;

  [[nodiscard]] json::Value toJson() const;
  // Compact JSON with the five keys in the order above.
  [[nodiscard]] std::string encoded() const;
  // Throws JsonException.
  [[nodiscard]] static SessionTaskDetail fromJson(const json::Value& value);

  friend bool operator==(const SessionTaskDetail&, const SessionTaskDetail&) = default;
};

// Writes the detail files. Threading: stateless; any thread (each write replaces its file atomically).
class SessionTaskDetailStore {
 public:
  SessionTaskDetailStore() = delete;

  static constexpr std::int64_t maximumBytes = 32'768;
  static constexpr std::size_t maximumSummaryCharacters = 140;

  // The file of one session: the SHA-256 of "<source>|<session id>" in lowercase hex, then ".json".
  [[nodiscard]] static std::string fileName(const AgentSession& session);
  // "session-details" in the state directory.
  [[nodiscard]] static std::filesystem::path directory(const std::filesystem::path& stateDirectory);

  // Replaces the session's file with the sanitized summary; a summary that sanitizes to nothing writes
  // nothing. Never throws: a failure leaves one log line and the caller goes on.
  static void write(std::string_view summary, const AgentSession& session, const std::filesystem::path& stateDirectory);
};

}  // namespace roridud
