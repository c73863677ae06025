#include "foundation/Log.hpp"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/AppPaths.hpp"
#include "base/Bytes.hpp"
#include "base/SecureClaimedFile.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/AppProcessMode.hpp"
#include "foundation/LogRedactor.hpp"
#include "foundation/SecureLogSink.hpp"

namespace roridud {
namespace {

// The log, its folder and its redaction are used from any thread, including workers still ending while the
// process exits: they are never destroyed.
std::string stamp();

// The log folder and the home it is in, if it is in one (the log makes the folders below that home, never the
// home itself), read together once: a home read later could be another one (a test's next temporary home).
struct LogPlace {
  std::filesystem::path directory;
  std::filesystem::path home;
};
const LogPlace& logPlace() {
  static const auto* const place = [] {
    auto* read = new LogPlace{AppPaths::logs(), {}};
    const std::filesystem::path home = AppPaths::home().lexically_normal();
    const auto relative = read->directory.lexically_normal().lexically_relative(home);
    if (!relative.empty() && *relative.begin() != "..") read->home = home;
    return read;
  }();
  return *place;
}

SecureLogSink& sink() {
  static auto* const instance =
      new SecureLogSink(Log::directoryURL(), Log::kFileName, Log::kMaximumBytes, [](std::uint64_t lost) {
        return stamp() + " 日志有 " + std::to_string(lost) + " 行未能写入（磁盘已满或不可写），已丢失\n";
      }, Log::homeURL());
  return *instance;
}

bool persistsForProcess() {
  static const bool persists = resolveAppProcessMode(currentProcessEnvironment()) == AppProcessMode::normal;
  return persists;
}

// 2025-01-02T03:04:05Z: UTC, whole seconds.
std::string stamp() {
  const auto now = static_cast<std::time_t>(std::floor(SystemClock::shared().wallNow().unixSeconds()));
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

// Lines written while the rules compile beside the launch, with their stamps, in their order.
struct LinesWhilePreparing {
  std::mutex mutex;
  bool preparing = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> lines;
};
LinesWhilePreparing& linesWhilePreparing() {
  static auto* const waiting = new LinesWhilePreparing;
  return *waiting;
}

// `stamped`: when the line was written, for one written later; none: now.
void emit(std::string_view message, const std::optional<std::string>& stamped) {
  const std::string text = Log::redact(message);
  if (text.empty()) return;
  const std::string systemLine = "Roridud: " + text + "\n";
  (void)SecureClaimedFile::writeAll(asBytes(systemLine), STDERR_FILENO);
  if (!persistsForProcess()) return;
  const std::string line = (stamped ? *stamped : stamp()) + " " + text + "\n";
  (void)sink().append(asBytes(line));
}

}  // namespace

const std::filesystem::path& Log::directoryURL() { return logPlace().directory; }

const std::filesystem::path& Log::homeURL() { return logPlace().home; }

std::string Log::redact(std::string_view text) { return LogRedactor::standard().redact(text); }

std::string Log::named(std::string_view value) { return LogRedactor::named(value); }

std::jthread Log::prepareBeside() noexcept {
  LinesWhilePreparing& waiting = linesWhilePreparing();
  {
    const std::lock_guard lock(waiting.mutex);
    waiting.preparing = true;
  }
  const auto writeWhatWaited = [&waiting] {
    try {
      // A failure line takes every path of the redaction: the rules, the credential detector and the kept facts.
      (void)redact("error: prepared in 1 ms");
    } catch (...) {
      // The first line below compiles them then.
    }
    // Lines that come while earlier ones are written queue behind them, so the log keeps their order.
    for (;;) {
      std::vector<std::pair<std::string, std::optional<std::string>>> batch;
      {
        const std::lock_guard lock(waiting.mutex);
        if (waiting.lines.empty()) {
          waiting.preparing = false;
          return;
        }
        batch.swap(waiting.lines);
      }
      for (const auto& [message, stamped] : batch) {
        try {
          emit(message, stamped);
        } catch (...) {
          // The log must never take its caller down; the line is lost.
        }
      }
    }
  };
  try {
    return std::jthread(writeWhatWaited);
  } catch (...) {
    // No thread: what waits is written here, and later lines compile the rules themselves.
    writeWhatWaited();
    return {};
  }
}

void Log::write(std::string_view message) noexcept {
  try {
    const bool persists = persistsForProcess();
    {
      LinesWhilePreparing& waiting = linesWhilePreparing();
      const std::lock_guard lock(waiting.mutex);
      if (waiting.preparing) {
        waiting.lines.emplace_back(std::string(message), persists ? std::optional(stamp()) : std::nullopt);
        return;
      }
    }
    emit(message, std::nullopt);
  } catch (...) {
    // The log must never take its caller down; the line is lost.
  }
}

}  // namespace roridud
