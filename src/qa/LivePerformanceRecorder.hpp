#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

[[nodiscard]] std::string_view rawValue(LivePerformanceSampleKind kind);

// How long the system takes to start speaking and to fall silent when the user barges in, one content-free CSV
// row per finished measurement ("played-samples.csv": kinds, correlation identifiers, monotonic nanoseconds and
// two flags, never text or audio), for an outside QA runner.
// Without a destination every call returns at one relaxed load: an ordinary run pays nothing else.
// A finished sample's row is appended and flushed to disk by a writer thread of the recorder's own, in the order
// the rows were finished: a flush takes a disk's time (hundreds of microseconds), and the caller is often the
// main thread at the moment the first sample plays. `drain` waits for the rows already finished.
// Threading: any thread. `mutex_` guards the pending table and the destination; `writerMutex_` guards the
// queue of finished rows, which the one writer takes in order, so rows never interleave and the header is
// never written twice.
class LivePerformanceRecorder final : public SpeechPerformanceRecording {
 public:
  using LogSink = std::function<void(std::string_view)>;

  static constexpr std::size_t kMaximumPending = 1024;
  static constexpr std::size_t kMaximumRelations = 64;
  static constexpr std::int64_t kMaximumFileBytes = 8'388'608;
  static constexpr std::string_view kHeader =
      "kind,correlation_id,eos_ns,event_ns,first_sample_ns,barge_ns,muted_ns,semantic,truthful\n";
  static constexpr std::string_view kFileName = "played-samples.csv";

  // The process-wide recorder, made on first use without a destination.
  [[nodiscard]] static LivePerformanceRecorder& shared();

  // The destination is taken in its canonical form; one that has none leaves the recorder without a destination.
  explicit LivePerformanceRecorder(std::optional<std::filesystem::path> destination = std::nullopt,
                                   LogSink log = nullptr);
  ~LivePerformanceRecorder() override;
  LivePerformanceRecorder(const LivePerformanceRecorder&) = delete;
  LivePerformanceRecorder& operator=(const LivePerformanceRecorder&) = delete;

  // Sets or clears the destination, forgets every pending sample, then gives a new or empty file its header.
  void configure(std::optional<std::filesystem::path> destination);
  [[nodiscard]] bool hasDestination() const { return enabled_.load(std::memory_order_relaxed); }

  // Keeps `pending` under `correlationID`, replacing an earlier one; ignored for an invalid identifier, without
  // a destination, or when the table is full and the identifier is new.
  void registerSample(std::string_view correlationID, Pending pending) override;
  void cancel(const std::string& correlationID) override;
  // The first sample of `playedCorrelationID` completes the sample of `sampleCorrelationID`; played before that
  // sample is registered, its time is kept and the registration completes at once. Only the first of a sample's
  // related plays counts; the most recent relations and kept times are held, the oldest dropped first.
  void relate(const std::string& playedCorrelationID, const std::string& sampleCorrelationID) override;
  // Completes the pending sample of `correlationID` with the time its first audio sample played.
  void firstPlayedSample(const std::string& correlationID, std::uint64_t at) override;
  // A barge-in row; the pending table is not touched.
  void recordBargeIn(const std::string& correlationID, std::uint64_t at, std::uint64_t mutedAt) override;

  // Returns once every row finished before the call is in the file (or refused with its log line).
  void drain();

  // 1 to 128 UTF-8 bytes of letters, marks and digits (general categories L, M, N) and ".", "_", ":", "-".
  [[nodiscard]] static bool validCorrelationID(std::string_view correlationID);
  // The CLOCK_MONOTONIC nanoseconds every producer and the speech coordinator stamp samples with.
  [[nodiscard]] static std::uint64_t nowNanoseconds();

 private:
  void appendRow(std::string_view kind, std::string_view correlationID, std::optional<std::uint64_t> eos,
                 std::optional<std::uint64_t> event, std::optional<std::uint64_t> firstSample,
                 std::optional<std::uint64_t> barge, std::optional<std::uint64_t> muted, bool semantic, bool truthful);
  void log(std::string_view line) const;
  void complete(const std::string& correlationID, const Pending& sample, std::uint64_t at);
  void writeRows();

  struct FinishedRow {
    std::shared_ptr<const std::filesystem::path> destination;
    std::string row;
  };

  LogSink log_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Pending> pending_;     // guarded by mutex_
  // played correlation -> sample correlation, oldest first; guarded by mutex_
  std::deque<std::pair<std::string, std::string>> relations_;
  // sample correlation -> the first time a related play was heard before its registration, oldest first;
  // guarded by mutex_
  std::deque<std::pair<std::string, std::uint64_t>> heardEarly_;
  std::shared_ptr<const std::filesystem::path> destination_;  // guarded by mutex_

  std::mutex writerMutex_;
  std::condition_variable writerWake_;
  std::condition_variable writerIdle_;
  std::deque<FinishedRow> finished_;  // guarded by writerMutex_
  bool writing_ = false;              // guarded by writerMutex_
  bool stopping_ = false;             // guarded by writerMutex_
  std::thread writer_;                // started with the first finished row
};

}  // namespace roridud
