#pragma once

#include <cstdint>

namespace roridud {

// What is left of a turn's agent budget for the next bounded step.
struct VoiceTurnAgentBudgetDecision {
  enum class Kind : std::uint8_t { remaining, exhausted, clockRegression };

  Kind kind = Kind::exhausted;
  // Whole milliseconds, at least `minimumStepMilliseconds`; meaningful for `remaining` only.
  int milliseconds = 0;

  [[nodiscard]] static VoiceTurnAgentBudgetDecision remaining(int milliseconds) {
    return {Kind::remaining, milliseconds};
  }
  [[nodiscard]] static VoiceTurnAgentBudgetDecision exhausted() { return {Kind::exhausted, 0}; }
  [[nodiscard]] static VoiceTurnAgentBudgetDecision clockRegression() { return {Kind::clockRegression, 0}; }

  friend bool operator==(const VoiceTurnAgentBudgetDecision&, const VoiceTurnAgentBudgetDecision&) = default;
};

// The per-step cap of a turn's agent time budget. A step that would get less than 100 ms is not started.
// Threading: a plain value.
struct VoiceTurnAgentBudgetPolicy {
  static constexpr int minimumStepMilliseconds = 100;

  int roundCapMilliseconds = 30'000;

  // `totalMilliseconds` is at least 0 and small enough that it fits in 64 bits as nanoseconds; the readings are
  // nanoseconds of the monotonic uptime clock. The remaining time is rounded up to a whole millisecond.
  [[nodiscard]] VoiceTurnAgentBudgetDecision decision(int totalMilliseconds, std::uint64_t startedAtNanoseconds,
                                                      std::uint64_t nowNanoseconds) const;

  friend bool operator==(const VoiceTurnAgentBudgetPolicy&, const VoiceTurnAgentBudgetPolicy&) = default;
};

}  // namespace roridud
