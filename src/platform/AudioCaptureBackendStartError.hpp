#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace roridud {

// Why a capture backend could not hand over a started candidate. The three named kinds are the outcomes the
// capture lane tells apart; `graph` is a plain failure of the audio graph (proven stopped), described by the
// backend itself.
struct AudioCaptureBackendStartError {
  enum class Kind : std::uint8_t {
    unstableStartup,     // no stable audio, or the graph stopped; retired with a proven stop; a retry may help
    retirementUnproved,  // a candidate could not be proven stopped; it is kept until the process exits
    admissionRevoked,    // the startup authorization was revoked or failed its live check; retired with proof
    graph,
  };

  Kind kind = Kind::graph;
  // The reason code for the named kinds; for `graph` the operation that failed ("start_" + the error text).
  std::string reason;
  // For `graph` only: the backend's own description of the failure.
  std::string graphDescription;

  [[nodiscard]] static AudioCaptureBackendStartError unstableStartup(std::string reason) {
    return {Kind::unstableStartup, std::move(reason), {}};
  }
  [[nodiscard]] static AudioCaptureBackendStartError retirementUnproved(std::string reason) {
    return {Kind::retirementUnproved, std::move(reason), {}};
  }
  [[nodiscard]] static AudioCaptureBackendStartError admissionRevoked(std::string reason) {
    return {Kind::admissionRevoked, std::move(reason), {}};
  }
  [[nodiscard]] static AudioCaptureBackendStartError graphFailure(std::string description, std::string operation) {
    return {Kind::graph, std::move(operation), std::move(description)};
  }

  // The sentence shown to the user.
  [[nodiscard]] std::string errorDescription() const {
    switch (kind) {
      case Kind::unstableStartup:
        return "麦克风启动后没有稳定音频；请重试";
      case Kind::retirementUnproved:
        return "麦克风图无法安全退役；请重启 Roridud";
      case Kind::admissionRevoked:
        return "音频输出尚未完成精确静音；麦克风未启动";
      case Kind::graph:
        break;
    }
    return graphDescription;
  }

  friend bool operator==(const AudioCaptureBackendStartError&, const AudioCaptureBackendStartError&) = default;
};

}  // namespace roridud
