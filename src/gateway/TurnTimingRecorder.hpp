#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "foundation/SecureLogSink.hpp"

namespace roridud {

// How long the user waited for each committed dictation turn: commit to final transcript and to delivery. One
// JSON line per delivered turn goes to "turn-timings.jsonl" in the log folder, in the normal process mode only;
// no text of the turn is kept.
// Threading: main executor only; no lock.
class TurnTimingRecorder {
 public:
  static constexpr std::size_t maximumPendingTurns = 8;
  static constexpr std::int64_t maximumFileBytes = 2'097'152;
  static constexpr const char* fileName = "turn-timings.jsonl";

  struct Entry {
    std::uint64_t commitNanos = 0;
    std::optional<std::uint64_t> finalNanos;
    std::string mode;
    double audioSeconds = 0;
  };

  // Lines go to "turn-timings.jsonl" in `logDirectory`, only when `persistsForProcess`; `home`, when given, is
  // never made again (see SecureLogSink).
  TurnTimingRecorder(Clock& clock, const std::filesystem::path& logDirectory, bool persistsForProcess,
                     const std::filesystem::path& home = {});

  // The process-wide recorder, created on first use: the system clock, the log folder's sink, and lines only
  // when the process runs in the normal mode.
  [[nodiscard]] static TurnTimingRecorder& shared();

  // Starts (or starts over) the timing of a turn. At most eight turns wait for delivery; the oldest beyond them
  // are forgotten without a line.
  void beginTurn(const Uuid& turnID, std::uint32_t generation, std::string mode, double audioSeconds,
                 std::uint64_t committedAtNanoseconds);
  // The first call for a begun turn marks its final transcript; later ones change nothing.
  void markFinal(const Uuid& turnID, std::uint32_t generation);
  // Ends the turn's timing and writes its line; nothing for a turn that is not pending.
  void markDelivered(const Uuid& turnID, std::uint32_t generation, std::string_view outcome);

  [[nodiscard]] std::size_t pendingCount() const noexcept { return entries_.size(); }

 private:
  static std::string key(const Uuid& turnID, std::uint32_t generation);
  void append(const std::string& line);

  Clock& clock_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> entryOrder_;
  SecureLogSink sink_;
  bool persistsForProcess_;
};

}  // namespace roridud
