#pragma once

#include <csignal>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "app/RoridudApp.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::bench {

// What start-up measurements wait for in the application's standard error: the ready line's words after its comma,
// since the log's redaction may write a full-width sign as ASCII.
inline constexpr const char* kReadyMark = "主循环空闲";

// Milliseconds from starting `program` until it writes the ready line (its loop first has nothing to do); nullopt
// when it never does. The program is ended afterwards.
inline std::optional<double> millisecondsToReady(const std::string& program,
                                                 const std::map<std::string, std::optional<std::string>>& environment) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  testing::ChildProgram child({program}, environment);
  const bool ready = child.waitForLine(kReadyMark, 30s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  child.signal(SIGTERM);
  (void)child.waitForExit(10s);
  if (!ready) return std::nullopt;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The start-up goal is a ratio to the minimal Qt program on the same machine: both are started in turn, so that
// they meet the same load, and the means and their ratio are reported. `prepare` runs before each start of the
// application (a fresh home, say) and gives its environment.
template <class Prepare>
void coldStartRatio(benchmark::State& state, const std::string& application, const std::string& minimalQt,
                    Prepare prepare) {
  double ours = 0;
  double baseline = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto environment = prepare();
    const auto application_ms = millisecondsToReady(application, environment);
    const auto baseline_ms = millisecondsToReady(minimalQt, environment);
    if (!application_ms || !baseline_ms) {
      state.SkipWithError("a program did not report its loop idle");
      return;
    }
    ours += *application_ms;
    baseline += *baseline_ms;
    ++runs;
  }
  state.counters["roridud_ms"] = ours / runs;
  state.counters["minimal_qt_ms"] = baseline / runs;
  state.counters["ratio"] = ours / baseline;
}

}  // namespace roridud::bench
