#include "gateway/TurnTimingRecorder.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/Json.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/AppProcessMode.hpp"
#include "foundation/Log.hpp"

namespace roridud {

namespace {

constexpr std::uint64_t nanosPerMilli = 1'000'000;

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds, UTC.
std::string internetDateTime(Date date) {
  const auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::uint64_t uptimeNanos(const Clock& clock) {
  const auto now = clock.uptime().count();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

TurnTimingRecorder::TurnTimingRecorder(Clock& clock, const std::filesystem::path& logDirectory,
                                       bool persistsForProcess, const std::filesystem::path& home)
    : clock_(clock), sink_(logDirectory, fileName, maximumFileBytes, {}, home), persistsForProcess_(persistsForProcess) {}

TurnTimingRecorder& TurnTimingRecorder::shared() {
  static TurnTimingRecorder recorder(SystemClock::shared(), Log::directoryURL(),
                                     resolveAppProcessMode(currentProcessEnvironment()) == AppProcessMode::normal,
                                     Log::homeURL());
  return recorder;
}

std::string TurnTimingRecorder::key(const Uuid& turnID, std::uint32_t generation) {
  return turnID.lowercaseString() + ":" + std::to_string(generation);
}

void TurnTimingRecorder::beginTurn(const Uuid& turnID, std::uint32_t generation, std::string mode,
                                   double audioSeconds, std::uint64_t committedAtNanoseconds) {
  const std::string k = key(turnID, generation);
  // std::round rounds half away from zero: 2.25 s gives 2.3, 2.24 s gives 2.2.
  entries_[k] = Entry{committedAtNanoseconds, std::nullopt, std::move(mode), std::round(audioSeconds * 10) / 10};
  std::erase(entryOrder_, k);
  entryOrder_.push_back(k);
  while (entryOrder_.size() > maximumPendingTurns) {
    entries_.erase(entryOrder_.front());
    entryOrder_.erase(entryOrder_.begin());
  }
}

void TurnTimingRecorder::markFinal(const Uuid& turnID, std::uint32_t generation) {
  auto entry = entries_.find(key(turnID, generation));
  if (entry == entries_.end() || entry->second.finalNanos) return;
  entry->second.finalNanos = uptimeNanos(clock_);
}

void TurnTimingRecorder::markDelivered(const Uuid& turnID, std::uint32_t generation, std::string_view outcome) {
  const std::string k = key(turnID, generation);
  auto found = entries_.find(k);
  if (found == entries_.end()) return;
  const Entry entry = std::move(found->second);
  entries_.erase(found);
  std::erase(entryOrder_, k);

  const std::uint64_t deliveredNanos = uptimeNanos(clock_);
  json::Value line = json::Value::object();
  line["at"] = internetDateTime(clock_.wallNow());
  line["mode"] = entry.mode;
  line["audio_s"] = entry.audioSeconds;
  line["total_ms"] =
      deliveredNanos < entry.commitNanos ? std::uint64_t{0} : (deliveredNanos - entry.commitNanos) / nanosPerMilli;
  if (entry.finalNanos && *entry.finalNanos >= entry.commitNanos) {
    line["final_ms"] = (*entry.finalNanos - entry.commitNanos) / nanosPerMilli;
  }
  line["outcome"] = std::string(outcome);
  try {
    append(json::write(line));
  } catch (const json::JsonException&) {
    // A mode or outcome that is not UTF-8 cannot be written; the line is dropped.
  }
}

void TurnTimingRecorder::append(const std::string& line) {
  if (!persistsForProcess_) return;
  (void)sink_.append(asBytes(line + "\n"));
}

}  // namespace roridud
