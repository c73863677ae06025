#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/sessions/AgentSession.hpp"

namespace roridud {

// Which session a spoken prompt is for.
struct SessionRoute {
  enum class Kind { unique, ambiguous, unavailable };

  Kind kind = Kind::unavailable;
  // One session for unique; the qualifying sessions in input order for ambiguous; none for unavailable.
  std::vector<AgentSession> sessions;

  static SessionRoute unique(AgentSession session) { return {Kind::unique, {std::move(session)}}; }
  static SessionRoute ambiguous(std::vector<AgentSession> sessions) { return {Kind::ambiguous, std::move(sessions)}; }
  static SessionRoute unavailable() { return {}; }

  friend bool operator==(const SessionRoute&, const SessionRoute&) = default;
};

struct SessionRouteResolution {
  SessionRoute route;
  // The route came from sessions the prompt names.
  bool explicitlyNamed = false;

  friend bool operator==(const SessionRouteResolution&, const SessionRouteResolution&) = default;
};

// Routes a spoken prompt, reply or approval to one of the sessions of a fresh load of the sessions document.
// The first rule that selects anything wins: sessions the prompt names (by identifier, its first eight
// characters, provider or project title), then sessions waiting for the user, then the frontmost project's,
// then all of them. Pure; any thread.
class AgentSessionRouter {
 public:
  AgentSessionRouter() = delete;

  // `sessions` most recently active first, as the registry loads them.
  [[nodiscard]] static SessionRouteResolution resolve(
      std::string_view prompt, const std::vector<AgentSession>& sessions,
      std::optional<std::string_view> frontmostProject = std::nullopt);

 private:
  // `foldedPrompt` is the prompt already folded.
  [[nodiscard]] static bool explicitlyNames(const AgentSession& session, std::string_view foldedPrompt);
};

}  // namespace roridud
