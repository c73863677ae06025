#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonFwd.hpp"

namespace roridud {

// Latency milestones of a voice turn, in declaration order; the raw strings are their coded form.
enum class RuntimeTraceStage : std::uint8_t {
  captureStart,
  captureStop,
  endOfSpeech,
  turnStart,
  clientAudioFirstSend,
  gatewayAudioFirstReceive,
  asrPartial,
  asrFinal,
  providerAccepted,
  ttsRequest,
  ttsFirstByte,
  ttsFirstSample,
  recentResultAvailable,
  resultSlipExplicitVisible,
};

inline constexpr std::array<RuntimeTraceStage, 14> allRuntimeTraceStages{
    RuntimeTraceStage::captureStart,          RuntimeTraceStage::captureStop,
    RuntimeTraceStage::endOfSpeech,           RuntimeTraceStage::turnStart,
    RuntimeTraceStage::clientAudioFirstSend,  RuntimeTraceStage::gatewayAudioFirstReceive,
    RuntimeTraceStage::asrPartial,            RuntimeTraceStage::asrFinal,
    RuntimeTraceStage::providerAccepted,      RuntimeTraceStage::ttsRequest,
    RuntimeTraceStage::ttsFirstByte,          RuntimeTraceStage::ttsFirstSample,
    RuntimeTraceStage::recentResultAvailable, RuntimeTraceStage::resultSlipExplicitVisible,
};

[[nodiscard]] std::string_view rawValue(RuntimeTraceStage stage) noexcept;
[[nodiscard]] std::optional<RuntimeTraceStage> runtimeTraceStageFromRaw(std::string_view raw) noexcept;

// One milestone, stamped with the monotonic uptime clock in nanoseconds (never wall time).
struct RuntimeTraceMark {
  RuntimeTraceStage stage = RuntimeTraceStage::captureStart;
  std::uint64_t monotonicNanoseconds = 0;
  std::optional<std::string> correlationID;

  // {"stage": raw stage, "monotonicNanoseconds": number, "correlationID": string, omitted when absent}.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static RuntimeTraceMark fromJson(const json::Value& value);

  friend bool operator==(const RuntimeTraceMark&, const RuntimeTraceMark&) = default;
};

// The identity of one response for timing: correlated as turn, ":", generation, ":", response.
struct ResponseTimingIdentity {
  std::string responseID;
  std::string turnID;
  std::uint64_t generation = 0;

  [[nodiscard]] std::string correlationID() const {
    return turnID + ":" + std::to_string(generation) + ":" + responseID;
  }

  friend bool operator==(const ResponseTimingIdentity&, const ResponseTimingIdentity&) = default;
};

}  // namespace roridud
