/*
 * Turns a task summary into a small JSON file per session. `write` sanitizes the text, encodes the
 * record, prepares the folder and then replaces the file named after the session's source and
 * identifier. Failures inside its try block end in a log line. `fromJson` is the reading side and
 * accepts just the five keys that `encoded` emits.
 */
#include "agents/sessions/SessionTaskDetailStore.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/Log.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

json::Value SessionTaskDetail::toJson() const {
  json::Value value = json::Value::object();
  value["version"] = version;
  value["source"] = source;
  value["session_id"] = sessionID;
  value["task_summary"] = taskSummary;
  value["updated_at"] = updatedAt;
  return value;
}

std::string SessionTaskDetail::encoded() const {
  // The value tree keeps its members in key order; the other tools' readers expect the file's own order.
  const auto field = [](std::string_view key, const json::Value& value) {
    // Both key and value go through the JSON writer, so quotes and control characters in a summary
    // are escaped although the object is joined by hand.
    return json::write(json::Value(std::string(key))) + ":" + json::write(value);
  };
  return "{" + field("version", version) + "," + field("source", source) + "," + field("session_id", sessionID) +
         "," + field("task_summary", taskSummary) + "," + field("updated_at", updatedAt) + "}";
}

// Checks the keys and the value types. The summary's length limit is applied in `write`, not here.
SessionTaskDetail SessionTaskDetail::fromJson(const json::Value& value) {
  json::requireExactKeys(value, {"version", "source", "session_id", "task_summary", "updated_at"});
  return SessionTaskDetail{
      .version = json::get<std::int64_t>(value, "version"),
      .source = json::get<std::string>(value, "source"),
      .sessionID = json::get<std::string>(value, "session_id"),
      .taskSummary = json::get<std::string>(value, "task_summary"),
      .updatedAt = json::get<double>(value, "updated_at"),
  };
}

// Hashing gives a name of 69 characters whatever the identifier holds, so a slash in it cannot
// alter the path. The same source and identifier give the same name, which is how a later write
// replaces the earlier file.
std::string SessionTaskDetailStore::fileName(const AgentSession& session) {
  std::string identity(rawValue(session.source));
  identity += '|';
  identity += session.sessionID;
  return crypto::sha256Hex(identity) + ".json";
}

std::filesystem::path SessionTaskDetailStore::directory(const std::filesystem::path& stateDirectory) {
  return stateDirectory / "session-details";
}

void SessionTaskDetailStore::write(std::string_view summary, const AgentSession& session,
                                   const std::filesystem::path& stateDirectory) {
  // An unsafe summary becomes the fixed notice rather than nothing: the other tools still learn that a task
  // was sent, never what it held.
  std::string text = SafeSpeechPolicy::sanitize(summary, static_cast<std::int64_t>(maximumSummaryCharacters),
                                                std::nullopt);
  // Returns before any file is touched, so an earlier summary of this session stays in place.
  if (text.empty()) return;

  try {
    const SessionTaskDetail detail{
        .source = std::string(rawValue(session.source)),
        .sessionID = session.sessionID,
        .taskSummary = std::move(text),
        .updatedAt = SystemClock::shared().wallNow().unixSeconds(),
    };
    const std::string encoded = detail.encoded();
    const std::filesystem::path folder = directory(stateDirectory);
    {
      // Opened for its effect on the folder: the descriptor lasts for this block only, and the
      // write below goes by path.
      const UniqueDescriptor opened(
          SecureLocalFile::openDirectory(folder, true, SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly));
    }
    // This exception is caught just below, so an oversized record ends as a log line too.
    if (static_cast<std::int64_t>(encoded.size()) > maximumBytes) {
      throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
    }
    SecureLocalFile::atomicWrite(asBytes(encoded), folder / fileName(session), maximumBytes);
  } catch (const std::exception&) {
    Log::write("无法写入安全 session 任务摘要");
  }
}

}  // namespace roridud
