/*
 * Pairs the moment a reply or event started with the moment its first audio played, and writes
 * each finished pair as one CSV row on a background thread. Start and play may be reported in
 * either order, and a play may arrive under another identifier that was related to the sample
 * beforehand. Whichever report comes second completes the sample, which then leaves the table and
 * is formatted and queued after the table's lock is released. Barge-in measurements arrive
 * complete and go straight to the queue. The two mutexes are never held together: one covers the
 * tables and destination, the other the queue and the writer's state.
 */
#include "qa/LivePerformanceRecorder.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "base/Bytes.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/Log.hpp"

namespace roridud {

namespace {

// Shared rather than copied: every finished row names its destination, and a path's copy is an allocation.
std::shared_ptr<const std::filesystem::path> canonicalDestination(
    const std::optional<std::filesystem::path>& destination) {
  if (!destination) return nullptr;
  try {
    return std::make_shared<const std::filesystem::path>(SecureLocalFile::canonicalFileURL(*destination));
  } catch (...) {
    // Any exception here counts as having no destination, so recording is switched off and neither
    // the constructor nor configure throws over a bad path.
    return nullptr;
  }
}

// A field with a comma, a double quote or a line feed is quoted, its quotes doubled. The identifiers' own rule
// leaves nothing to quote today; the row's format does not depend on that rule staying so.
void appendField(std::string& row, std::string_view field) {
  if (field.find_first_of(",\"\n") == std::string_view::npos) {
    row += field;
    return;
  }
  row += '"';
  // The text a"b comes out as "a""b", quotes included.
  for (const char c : field) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

void appendNumber(std::string& row, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
  // cannot run out of room and its error code is not examined.
  char digits[20];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  row.append(digits, written.ptr);
}

}  // namespace

std::string_view rawValue(LivePerformanceSampleKind kind) {
  switch (kind) {
    case LivePerformanceSampleKind::firstTalk:
      return "first_talk";
    case LivePerformanceSampleKind::event:
      return "event";
    case LivePerformanceSampleKind::bargeIn:
      return "barge_in";
  }
  // Reached only by a value outside the enumerators, so that every path returns a string.
  return "event";
}

LivePerformanceRecorder& LivePerformanceRecorder::shared() {
  // Never destroyed: producers on other threads may still report while the process exits.
  static auto* recorder = new LivePerformanceRecorder();
  return *recorder;
}

LivePerformanceRecorder::LivePerformanceRecorder(std::optional<std::filesystem::path> destination, LogSink log)
    : log_(std::move(log)), destination_(canonicalDestination(destination)) {
  // No other thread can see the object during construction, so the flag is set without the mutex.
  // No header is written here; the writer passes it along with each row.
  enabled_.store(destination_ != nullptr, std::memory_order_relaxed);
}

LivePerformanceRecorder::~LivePerformanceRecorder() {
  {
    // The flag changes under the mutex so the writer cannot test its condition, miss the
    // notification and then sleep for good.
    std::lock_guard lock(writerMutex_);
    stopping_ = true;
  }
  writerWake_.notify_one();
  // The thread exists only once a row has been queued. It empties the queue before it ends, so
  // destruction waits for the rows still in it.
  if (writer_.joinable()) writer_.join();
}

std::uint64_t LivePerformanceRecorder::nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345 ns become 12000000345. The clock is monotonic, so differences between two stamps
  // are unaffected by changes to the wall clock.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

bool LivePerformanceRecorder::validCorrelationID(std::string_view correlationID) {
  if (correlationID.empty() || correlationID.size() > 128) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(correlationID.data());
  // The length check above keeps the size within 128, so the narrowing cast loses nothing.
  const auto length = static_cast<std::int32_t>(correlationID.size());
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 scalar = 0;
    // Moves the offset past one whole UTF-8 sequence, which is why the loop header has no
    // increment.
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) return false;  // ill-formed UTF-8
    if (scalar == '.' || scalar == '_' || scalar == ':' || scalar == '-') continue;
    if ((U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

void LivePerformanceRecorder::log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    Log::write(line);
  }
}

void LivePerformanceRecorder::configure(std::optional<std::filesystem::path> destination) {
  // Worked out before the lock is taken, so path resolution does not hold up threads that are
  // reporting samples.
  auto canonical = canonicalDestination(destination);
  {
    std::lock_guard lock(mutex_);
    // Times collected for the previous destination must not complete into the new one. Rows
    // already queued carry their own destination and still go to the old file.
    pending_.clear();
    relations_.clear();
    heardEarly_.clear();
    destination_ = canonical;
    enabled_.store(destination_ != nullptr, std::memory_order_relaxed);
  }
  if (!canonical) return;
  try {
    // An empty row with the header. It runs on the calling thread after the lock is released, so
    // disk time here does not block the tables.
    SecureLocalFile::append({}, asBytes(kHeader), *canonical, kMaximumFileBytes);
  } catch (...) {
    log("无法初始化 content-free 实播性能收据表头");
  }
}

void LivePerformanceRecorder::registerSample(std::string_view correlationID, Pending pending) {
  if (!hasDestination() || !validCorrelationID(correlationID)) return;
  std::optional<std::uint64_t> heard;
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because configure may have cleared the destination after the
    // flag was read.
    if (!destination_) return;
    const auto early = std::find_if(heardEarly_.begin(), heardEarly_.end(),
                                    [&](const auto& entry) { return entry.first == correlationID; });
    if (early != heardEarly_.end()) {
      heard = early->second;
      heardEarly_.erase(early);
      // The early time completes the new sample now. An older sample under the same identifier is
      // dropped, or a later play would produce a second row.
      pending_.erase(std::string(correlationID));
    } else if (const auto found = pending_.find(std::string(correlationID)); found != pending_.end()) {
      // Replacing does not grow the table, so it is allowed even when the table is full.
      found->second = pending;
    } else if (pending_.size() < kMaximumPending) {
      pending_.emplace(std::string(correlationID), pending);
    }
  }
  // Done after unlocking, because appendRow takes the same non-recursive mutex and would deadlock.
  if (heard) complete(std::string(correlationID), pending, *heard);
}

void LivePerformanceRecorder::relate(const std::string& playedCorrelationID, const std::string& sampleCorrelationID) {
  if (!hasDestination() || !validCorrelationID(sampleCorrelationID)) return;
  std::lock_guard lock(mutex_);
  if (!destination_) return;
  // Keeps one relation per played identifier. Erasing before the size check also means that
  // renewing a relation in a full list pushes out no other entry.
  std::erase_if(relations_, [&](const auto& entry) { return entry.first == playedCorrelationID; });
  if (relations_.size() == kMaximumRelations) relations_.pop_front();
  relations_.emplace_back(playedCorrelationID, sampleCorrelationID);
}

// Forgets the waiting sample and any early time kept for it, so a later registration cannot
// complete with a play from before the cancellation. Relations are left as they are.
void LivePerformanceRecorder::cancel(const std::string& correlationID) {
  if (!hasDestination()) return;
  std::lock_guard lock(mutex_);
  pending_.erase(correlationID);
  std::erase_if(heardEarly_, [&](const auto& entry) { return entry.first == correlationID; });
}

// Example: "clip-2" is related to "turn-7" and plays at 900 before "turn-7" is registered. The
// relation is used up and 900 is kept for "turn-7"; registering it with start 400 then completes
// it at once with 400 and 900.
void LivePerformanceRecorder::firstPlayedSample(const std::string& correlationID, std::uint64_t at) {
  if (!hasDestination()) return;
  std::optional<Pending> sample;
  std::string completed = correlationID;
  {
    std::lock_guard lock(mutex_);
    // A sample registered under the played identifier itself takes precedence over a relation.
    auto found = pending_.find(correlationID);
    if (found == pending_.end()) {
      const auto related = std::find_if(relations_.begin(), relations_.end(),
                                        [&](const auto& entry) { return entry.first == correlationID; });
      if (related == relations_.end()) return;
      completed = std::move(related->second);
      // A relation serves one play. The target is moved out first, since erasing invalidates the
      // entry.
      relations_.erase(related);
      found = pending_.find(completed);
      if (found == pending_.end()) {
        // Heard before its response's sample exists: the registration to come completes with this time. A
        // later clause of the same answer keeps the first one's.
        const bool known = std::any_of(heardEarly_.begin(), heardEarly_.end(),
                                       [&](const auto& entry) { return entry.first == completed; });
        if (!known) {
          if (heardEarly_.size() == kMaximumRelations) heardEarly_.pop_front();
          heardEarly_.emplace_back(completed, at);
        }
        return;
      }
    }
    sample = found->second;
    // Removed under the same lock that found it, so two threads reporting the same play cannot
    // both complete it.
    pending_.erase(found);
  }
  complete(completed, *sample, at);
}

void LivePerformanceRecorder::complete(const std::string& correlationID, const Pending& sample, std::uint64_t at) {
  // A play stamped before the start is dropped; an equal stamp is kept as zero delay. Barge-in
  // rows need a mute time, which only recordBargeIn supplies.
  if (at < sample.startNanoseconds || sample.kind == LivePerformanceSampleKind::bargeIn) return;
  const bool firstTalk = sample.kind == LivePerformanceSampleKind::firstTalk;
  // The start fills eos_ns for a first talk and event_ns for an event. An event from 400 to 900
  // gives "event,turn-7,,400,900,,,true,true" when semantic is set; its truthful flag is fixed at
  // true.
  appendRow(rawValue(sample.kind), correlationID, firstTalk ? std::optional(sample.startNanoseconds) : std::nullopt,
            firstTalk ? std::nullopt : std::optional(sample.startNanoseconds), at, std::nullopt, std::nullopt,
            sample.semantic, firstTalk ? sample.truthful : true);
}

void LivePerformanceRecorder::recordBargeIn(const std::string& correlationID, std::uint64_t at,
                                            std::uint64_t mutedAt) {
  if (!hasDestination() || mutedAt < at) return;
  appendRow(rawValue(LivePerformanceSampleKind::bargeIn), correlationID, std::nullopt, std::nullopt, std::nullopt,
            at, mutedAt, true, true);
}

void LivePerformanceRecorder::appendRow(std::string_view kind, std::string_view correlationID,
                                        std::optional<std::uint64_t> eos, std::optional<std::uint64_t> event,
                                        std::optional<std::uint64_t> firstSample,
                                        std::optional<std::uint64_t> barge, std::optional<std::uint64_t> muted,
                                        bool semantic, bool truthful) {
  std::shared_ptr<const std::filesystem::path> destination;
  {
    std::lock_guard lock(mutex_);
    // The row keeps its own reference to the path, so a later configure cannot redirect it or free
    // the path under the writer.
    destination = destination_;
  }
  if (!destination) return;
  std::string row;
  row.reserve(128 + correlationID.size());
  appendField(row, kind);
  row += ',';
  appendField(row, correlationID);
  // The order must match kHeader. A missing value still adds its comma, so later columns stay in
  // place.
  for (const auto value : {eos, event, firstSample, barge, muted}) {
    row += ',';
    if (value) appendNumber(row, *value);
  }
  row += semantic ? ",true" : ",false";
  row += truthful ? ",true" : ",false";
  row += '\n';
  {
    std::lock_guard lock(writerMutex_);
    // A disk that stalls must not grow the queue without end: past the pending table's size a row is lost,
    // as a refused append loses it.
    if (finished_.size() >= kMaximumPending) {
      // The log sink runs with writerMutex_ held here, so it must not call drain or finish another
      // row.
      log("无法写入 content-free 实播性能收据");
      return;
    }
    finished_.push_back({std::move(destination), std::move(row)});
    // Started under the mutex, so two callers cannot both create the thread. The new thread waits
    // for the mutex until this block ends.
    if (!writer_.joinable()) writer_ = std::thread([this] { writeRows(); });
  }
  writerWake_.notify_one();
}

void LivePerformanceRecorder::writeRows() {
  std::unique_lock lock(writerMutex_);
  for (;;) {
    writerWake_.wait(lock, [this] { return stopping_ || !finished_.empty(); });
    if (finished_.empty()) return;  // stopping, nothing left
    FinishedRow next = std::move(finished_.front());
    finished_.pop_front();
    // Set before unlocking, so drain does not mistake an empty queue for finished work while this
    // row is still being written.
    writing_ = true;
    lock.unlock();
    try {
      SecureLocalFile::append(asBytes(next.row), asBytes(kHeader), *next.destination, kMaximumFileBytes);
    } catch (...) {
      // An exception leaving the thread would end the process, so a failed row is logged and
      // dropped and the loop goes on.
      log("无法写入 content-free 实播性能收据");
    }
    lock.lock();
    writing_ = false;
    if (finished_.empty()) writerIdle_.notify_all();
  }
}

// Rows that other threads queue during the wait are waited for too, since the condition asks for
// an empty queue. It returns at once if nothing was ever queued.
void LivePerformanceRecorder::drain() {
  std::unique_lock lock(writerMutex_);
  writerIdle_.wait(lock, [this] { return finished_.empty() && !writing_; });
}

}  // namespace roridud
