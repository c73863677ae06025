/*
 * Converts sessions and their registry document to and from JSON, and gives a session its identity
 * and comparison rules. Both decoding entry points end in decodeSession, which moves strings out
 * of the tree it is given and so needs one it may consume. Failures pass through as exceptions,
 * and no partly filled session or document is returned.
 */
#include "agents/sessions/AgentSession.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

std::string AgentSession::id() const {
  // The source prefix keeps sessions of different sources apart even when their session
  // identifiers are equal.
  std::string result(rawValue(source));
  result += ':';
  result += sessionID;
  return result;
}

bool AgentSession::hasSameAuthority(const AgentSession& other) const {
  return source == other.source && sessionID == other.sessionID && cwd == other.cwd &&
         projectTitle == other.projectTitle && status == other.status &&
         pendingRequestID == other.pendingRequestID && pendingAction == other.pendingAction;
}

json::Value AgentSession::toJson() const {
  json::Value value = json::Value::object();
  value["source"] = std::string(rawValue(source));
  value["session_id"] = sessionID;
  value["cwd"] = cwd;
  value["project_title"] = projectTitle;
  value["status"] = status;
  value["last_activity"] = lastActivity;
  value["pending_request_id"] = pendingRequestID;
  value["pending_action"] = pendingAction;
  return value;
}

namespace {

// The member's string moved out of the tree: a 4 MiB document holds some 15,000 sessions, and copying each of
// their strings once more was a third of the load.
std::string takeString(json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  // The typed read throws missingKey or wrongType naming the key.
  if (found == object.end() || !found->is_string()) return json::get<std::string>(object, key);
  // The tree keeps a string of unspecified content here, so each key may be taken only once.
  return std::move(found->get_ref<std::string&>());
}

AgentSession decodeSession(json::Value& value) {
  json::asObject(value);
  AgentSession session;
  // Read as a copy, since the text is needed only long enough to find its enum value.
  const auto parsedSource = fromRawValue<AgentSource>(json::get<std::string>(value, "source"));
  if (!parsedSource) throw json::JsonException(json::JsonError::invalidValue, "source: unknown agent source");
  session.source = *parsedSource;
  session.sessionID = takeString(value, "session_id");
  session.cwd = takeString(value, "cwd");
  session.projectTitle = takeString(value, "project_title");
  session.status = takeString(value, "status");
  session.lastActivity = json::get<double>(value, "last_activity");
  session.pendingRequestID = takeString(value, "pending_request_id");
  session.pendingAction = takeString(value, "pending_action");
  return session;
}

}  // namespace

AgentSession AgentSession::fromJson(const json::Value& value) {
  // decodeSession empties the strings it reads, so it works on a copy and the caller's value stays
  // intact.
  json::Value copy = value;
  return decodeSession(copy);
}

json::Value AgentSessionRegistryDocument::toJson() const {
  json::Value value = json::Value::object();
  value["version"] = version;
  value["generated_at"] = generatedAt;
  json::Value list = json::Value::array();
  for (const AgentSession& session : sessions) list.push_back(session.toJson());
  value["sessions"] = std::move(list);
  return value;
}

// Taken by value so that the strings can be moved out; a caller that passes a temporary avoids
// copying the tree.
AgentSessionRegistryDocument AgentSessionRegistryDocument::fromJson(json::Value value) {
  json::asObject(value);
  AgentSessionRegistryDocument document;
  document.version = json::get<std::int64_t>(value, "version");
  document.generatedAt = json::get<double>(value, "generated_at");
  (void)json::getArray(value, "sessions");  // throws missingKey or wrongType naming the key
  // Fetched after the check above, so the key is known to be present and to hold an array.
  json::Value& sessions = value["sessions"];
  document.sessions.reserve(sessions.size());
  // Nothing is caught here: one bad entry fails the whole document, not just its own session.
  for (json::Value& entry : sessions) document.sessions.push_back(decodeSession(entry));
  return document;
}

}  // namespace roridud
