#include "gateway/RuntimeTrace.hpp"

#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SystemClock.hpp"

namespace roridud {

namespace {

constexpr std::array<std::string_view, 14> stageNames{
    "capture_start",     "capture_stop", "end_of_speech",     "turn_start",
    "client_audio_first_send", "gateway_audio_first_receive", "asr_partial", "asr_final",
    "provider_accepted", "tts_request",  "tts_first_byte",    "tts_first_sample",
    "recent_result_available", "result_slip_explicit_visible",
};

}  // namespace

std::string_view rawValue(RuntimeTraceStage stage) noexcept { return stageNames[static_cast<std::size_t>(stage)]; }

std::optional<RuntimeTraceStage> runtimeTraceStageFromRaw(std::string_view raw) noexcept {
  for (RuntimeTraceStage stage : allRuntimeTraceStages) {
    if (rawValue(stage) == raw) return stage;
  }
  return std::nullopt;
}

json::Value RuntimeTraceMark::toJson() const {
  json::Value value{{"stage", std::string(rawValue(stage))}, {"monotonicNanoseconds", monotonicNanoseconds}};
  if (correlationID) value["correlationID"] = *correlationID;
  return value;
}

RuntimeTraceMark RuntimeTraceMark::fromJson(const json::Value& value) {
  const auto stage = runtimeTraceStageFromRaw(json::get<std::string>(value, "stage"));
  if (!stage) throw json::JsonException(json::JsonError::wrongType, "unknown trace stage");
  return RuntimeTraceMark{*stage, json::get<std::uint64_t>(value, "monotonicNanoseconds"),
                          json::getOptional<std::string>(value, "correlationID")};
}

RuntimeTrace::RuntimeTrace(const Clock& clock) : clock_(clock) {}

RuntimeTrace& RuntimeTrace::shared() {
  static RuntimeTrace trace(SystemClock::shared());
  return trace;
}

std::uint64_t RuntimeTrace::nowNanoseconds() const {
  return static_cast<std::uint64_t>(clock_.uptime().count());
}

void RuntimeTrace::mark(RuntimeTraceStage stage, std::optional<std::string> correlationID,
                        std::uint64_t monotonicNanoseconds) {
  std::lock_guard guard(lock_);
  marks_.push_back(RuntimeTraceMark{stage, monotonicNanoseconds, std::move(correlationID)});
  while (marks_.size() > capacity) marks_.pop_front();
}

std::string RuntimeTrace::beginCapture() {
  std::string identifier = Uuid::random().lowercaseString();
  const std::uint64_t now = nowNanoseconds();
  {
    std::lock_guard guard(lock_);
    latestCapture_ = std::make_pair(identifier, now);
  }
  mark(RuntimeTraceStage::captureStart, identifier, now);
  return identifier;
}

std::map<std::string, std::string> RuntimeTrace::fieldsForTurnStart(const std::string& turnID) {
  const std::uint64_t now = nowNanoseconds();
  mark(RuntimeTraceStage::turnStart, turnID, now);
  std::map<std::string, std::string> fields{{"client_turn_start_ns", std::to_string(now)}};
  std::lock_guard guard(lock_);
  if (latestCapture_) {
    fields.emplace("client_capture_id", latestCapture_->first);
    fields.emplace("client_capture_start_ns", std::to_string(latestCapture_->second));
  }
  return fields;
}

std::vector<RuntimeTraceMark> RuntimeTrace::marks() const {
  std::lock_guard guard(lock_);
  return {marks_.begin(), marks_.end()};
}

}  // namespace roridud
