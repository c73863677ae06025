#include "agents/sessions/AgentSession.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

std::string AgentSession::id() const {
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

AgentSession AgentSession::fromJson(const json::Value& value) {
  json::asObject(value);
  AgentSession session;
  const auto sourceText = json::get<std::string>(value, "source");
  const auto parsedSource = fromRawValue<AgentSource>(sourceText);
  if (!parsedSource) throw json::JsonException(json::JsonError::invalidValue, "source: unknown agent source");
  session.source = *parsedSource;
  session.sessionID = json::get<std::string>(value, "session_id");
  session.cwd = json::get<std::string>(value, "cwd");
  session.projectTitle = json::get<std::string>(value, "project_title");
  session.status = json::get<std::string>(value, "status");
  session.lastActivity = json::get<double>(value, "last_activity");
  session.pendingRequestID = json::get<std::string>(value, "pending_request_id");
  session.pendingAction = json::get<std::string>(value, "pending_action");
  return session;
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

AgentSessionRegistryDocument AgentSessionRegistryDocument::fromJson(const json::Value& value) {
  json::asObject(value);
  AgentSessionRegistryDocument document;
  document.version = json::get<std::int64_t>(value, "version");
  document.generatedAt = json::get<double>(value, "generated_at");
  for (const json::Value& entry : json::getArray(value, "sessions")) {
    document.sessions.push_back(AgentSession::fromJson(entry));
  }
  return document;
}

}  // namespace roridud
