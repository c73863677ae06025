#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace roridud {

// The process log. Every line is redacted first (`LogRedactor`), then goes to standard error, which stands
// in for the system log, as "Roridud: " + text; in the normal process mode only, it is also appended as
// "<UTC ISO 8601 stamp> <text>" to the owner-only "Roridud.log" in the log folder, which rotates to
// "Roridud.log.1" at 1,048,576 bytes. The folder and the mode are read once per process, on first use.
// Threading: any thread; the file copy goes through one SecureLogSink, whose lock serializes appends.
class Log {
 public:
  Log() = delete;

  static constexpr const char* kFileName = "Roridud.log";
  static constexpr std::int64_t kMaximumBytes = 1'048'576;

  // "Library/Logs/Roridud": the application's log folder, also home of the abnormal-exit marker.
  [[nodiscard]] static const std::filesystem::path& directoryURL();
  // The home the log folder is in (empty when it is elsewhere), read with it: the files of the log folder make
  // the folders below it but never the home itself.
  [[nodiscard]] static const std::filesystem::path& homeURL();

  [[nodiscard]] static std::string redact(std::string_view text);
  // `value` marked for the line to keep as it is (see `LogRedactor::named`): only for what the program itself
  // names and knows to hold nothing personal.
  [[nodiscard]] static std::string named(std::string_view value);

  // Compiles the redaction rules on a thread of its own, which it returns, instead of in the first line's
  // `write`. Lines written meanwhile, from any thread, are kept with their stamps and written by that thread in
  // their order once the rules are ready: no caller waits for the compile. The thread ends once they are
  // written; join it before the process ends. Never throws.
  [[nodiscard]] static std::jthread prepareBeside() noexcept;

  // Never throws, from any thread. A line that redacts to nothing is dropped; a failing file copy only loses
  // that copy.
  static void write(std::string_view message) noexcept;
};

}  // namespace roridud
