#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonFwd.hpp"
#include "foundation/AppProcessMode.hpp"

namespace roridud {

// An armed live-performance export: an outside runner prepared a directory with "release-binding.json", which
// names the digest of the build it prepared, and started an ordinary run with "RORIDUD_LIVE_PERF_QA_DIR" set to
// it. The run's samples go to "played-samples.csv" there, and its termination binds them in
// "performance-provenance.json" to the executable's digest, the binding's digest and the process's time window.
// Everything written is content-free: digests, kinds, identifiers and times.
struct LivePerformanceQAExport {
  static constexpr std::string_view kVariable = "RORIDUD_LIVE_PERF_QA_DIR";
  static constexpr std::string_view kBindingName = "release-binding.json";
  static constexpr std::string_view kProvenanceName = "performance-provenance.json";
  static constexpr std::int64_t kMaximumBindingBytes = 16'384;
  static constexpr std::int64_t kMaximumImageBytes = 536'870'912;
  static constexpr std::int64_t kMaximumSamplesBytes = 8'388'608;

  std::filesystem::path directoryURL;  // symbolic links resolved
  std::filesystem::path samplesURL;
  std::filesystem::path provenanceURL;
  std::string appBinarySHA256;
  std::string releaseBindingSHA256;

  // An absolute path to an existing directory that is the home directory or lies below it once symbolic links
  // are resolved in both; the resolved directory, or none.
  [[nodiscard]] static std::optional<std::filesystem::path> resolvedDirectoryURL(std::string_view path,
                                                                                 const std::filesystem::path& home);
  // The binding's two digests (`appBinary`, `releaseBinding`) from an owner-only file: schema_version 2,
  // content_free true and two bare lower-case SHA-256s; other keys ignored. None on any failure.
  [[nodiscard]] static std::optional<std::pair<std::string, std::string>> releaseBinding(
      const std::filesystem::path& file);
  [[nodiscard]] static bool isLowercaseSHA256(std::string_view text);
  // The SHA-256 of the executable: a regular file of the effective user, of 1 byte to 512 MiB. None otherwise.
  [[nodiscard]] static std::optional<std::string> runningImageDigest(const std::filesystem::path& executable);

  [[nodiscard]] json::Value provenanceDocument(std::int64_t processID, std::uint64_t startedMonotonicNanoseconds,
                                               std::uint64_t endedMonotonicNanoseconds,
                                               const std::string& samplesSHA256) const;
};

// The application's one export state: armed or not, and finished at most once.
// Threading: the lock guards the export; arming, launch and termination run on the main thread.
class LivePerformanceQAExportState {
 public:
  using LogSink = std::function<void(std::string_view)>;

  // Arms the export when the environment names a fit directory whose binding names `executable`'s digest;
  // otherwise it stays off, with one log line that says why (none when the variable is absent or empty).
  [[nodiscard]] static std::unique_ptr<LivePerformanceQAExportState> arm(const ProcessEnvironment& environment,
                                                                         const std::filesystem::path& home,
                                                                         const std::filesystem::path& executable,
                                                                         const LogSink& log);

  LivePerformanceQAExportState(std::optional<LivePerformanceQAExport> armed, std::uint64_t startedMonotonicNanoseconds);

  // The samples file while armed and not finished.
  [[nodiscard]] std::optional<std::filesystem::path> samplesURL() const;
  [[nodiscard]] std::uint64_t startedMonotonicNanoseconds() const { return started_; }

  // Writes the provenance document at most once; whether it was written. Every refusal is one log line.
  bool finish(std::int64_t processID, std::uint64_t now, const LogSink& log);

 private:
  mutable std::mutex mutex_;
  std::optional<LivePerformanceQAExport> export_;  // guarded by mutex_
  const std::uint64_t started_;
};

}  // namespace roridud
