#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/RuntimeTraceMark.hpp"

namespace roridud {

class Clock;

// The process-wide in-memory record of latency milestones. Producers on any thread mark a stage with a
// correlation identifier and a monotonic stamp; a mark is one append under a short lock, with no formatting
// and no I/O. Only the newest 4,096 marks are kept.
// Threading: any thread; `lock_` guards the marks.
class RuntimeTrace {
 public:
  static constexpr std::size_t capacity = 4'096;

  // Reads the clock's uptime for captures and turn starts; the clock must outlive the trace.
  explicit RuntimeTrace(const Clock& clock);

  // The one instance of the process, on the system clock, made on first use.
  [[nodiscard]] static RuntimeTrace& shared();

  void mark(RuntimeTraceStage stage, std::optional<std::string> correlationID, std::uint64_t monotonicNanoseconds);

  // Starts a capture record: a new lower-case UUID, marked captureStart, remembered as the latest capture.
  [[nodiscard]] std::string beginCapture();

  // Marks turnStart for the turn and returns the "trace" fields of "turn.start": "client_turn_start_ns", and
  // the latest capture's "client_capture_id" and "client_capture_start_ns" once a capture was ever begun.
  [[nodiscard]] std::map<std::string, std::string> fieldsForTurnStart(const std::string& turnID);

  // A copy of the marks, oldest first, for diagnostics.
  [[nodiscard]] std::vector<RuntimeTraceMark> marks() const;

  [[nodiscard]] std::uint64_t nowNanoseconds() const;

 private:
  const Clock& clock_;
  mutable std::mutex lock_;
  std::deque<RuntimeTraceMark> marks_;
  std::optional<std::pair<std::string, std::uint64_t>> latestCapture_;
};

}  // namespace roridud
