#pragma once

#include <algorithm>
#include <csignal>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/RoridudApp.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::bench {

// What start-up measurements wait for in the application's standard error: the ready line's words after its comma,
// since the log's redaction may write a full-width sign as ASCII.
inline constexpr const char* kReadyMark = "主循环空闲";

// Milliseconds from starting `program` until it writes the ready line (its loop's first turn to wait for events);
// nullopt when it never does. The program is ended afterwards.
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

// The median of `values` (taken by copy: the caller's order is kept, for pairing starts made in turn).
inline double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The start-up goal is a ratio to a minimal Qt program on the same machine: both are started in turn, so that they
// meet the same load, and the medians and their ratio are reported (a start now and then meets the machine busy
// with something else, which would move a mean). `prepare` runs before each start of the application (a fresh home,
// say) and gives its environment.
template <class Prepare>
void coldStartRatio(benchmark::State& state, const std::string& application, const std::string& minimalQt,
                    Prepare prepare) {
  std::vector<double> ours;
  std::vector<double> baseline;
  for (auto _ : state) {
    const auto environment = prepare();
    const auto application_ms = millisecondsToReady(application, environment);
    const auto baseline_ms = millisecondsToReady(minimalQt, environment);
    if (!application_ms || !baseline_ms) {
      state.SkipWithError("a program did not report its loop idle");
      return;
    }
    ours.push_back(*application_ms);
    baseline.push_back(*baseline_ms);
  }
  const double oursMedian = medianOf(ours);
  const double baselineMedian = medianOf(baseline);
  state.counters["roridud_ms"] = oursMedian;
  state.counters["minimal_qt_ms"] = baselineMedian;
  state.counters["ratio"] = oursMedian / baselineMedian;
}

}  // namespace roridud::bench
