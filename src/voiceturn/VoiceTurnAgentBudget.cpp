/*
 * Turns clock readings into a whole-millisecond allowance for one step, testing for a backward
 * clock and then for spent time so that neither unsigned subtraction can wrap.
 */
#include "voiceturn/VoiceTurnAgentBudget.hpp"

#include <algorithm>

namespace roridud {

VoiceTurnAgentBudgetDecision VoiceTurnAgentBudgetPolicy::decision(int totalMilliseconds,
                                                                  std::uint64_t startedAtNanoseconds,
                                                                  std::uint64_t nowNanoseconds) const {
  if (nowNanoseconds < startedAtNanoseconds) return VoiceTurnAgentBudgetDecision::clockRegression();
  // A negative total is no budget at all.
  const std::uint64_t total = static_cast<std::uint64_t>(std::max(totalMilliseconds, 0)) * 1'000'000ULL;
  const std::uint64_t elapsed = nowNanoseconds - startedAtNanoseconds;
  if (elapsed >= total) return VoiceTurnAgentBudgetDecision::exhausted();
  // With 6,000 ms in total and 5,900.5 ms elapsed, 99.5 ms rounds up to 100 and still passes the
  // minimum below.
  const std::uint64_t remainingMilliseconds = (total - elapsed + 999'999ULL) / 1'000'000ULL;
  const std::uint64_t capped =
      std::min<std::uint64_t>(remainingMilliseconds, static_cast<std::uint64_t>(std::max(roundCapMilliseconds, 0)));
  // A round cap below the minimum therefore makes each step exhausted.
  if (capped < static_cast<std::uint64_t>(minimumStepMilliseconds)) return VoiceTurnAgentBudgetDecision::exhausted();
  return VoiceTurnAgentBudgetDecision::remaining(static_cast<int>(capped));
}

}  // namespace roridud
