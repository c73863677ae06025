#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "foundation/AppProcessMode.hpp"

namespace roridud {

struct TurnFinalResult;

// The file a QA runner named for the assembled result of one long dictation. Unlike every other QA output the
// document holds the dictated words themselves, so the file may only be made where the user alone can read it:
// below the home folder once links are resolved, in a folder that is the user's alone, under a name nothing
// holds yet.
struct LongDictationQAResultExport {
  static constexpr std::string_view kVariable = "RORIDUD_LONGFORM_QA_RESULT_EXPORT";

  std::filesystem::path outputURL;  // the parent's links resolved, the name as given
  std::filesystem::path home;

  // An absolute path whose parent exists, is a directory and, links resolved, is the home folder or lies below
  // it, with a last component other than "", "." or ".."; the resolved path, or none.
  [[nodiscard]] static std::optional<std::filesystem::path> resolvedOutputURL(std::string_view path,
                                                                              const std::filesystem::path& home);
};

// The application's one long-form export: armed at start, used by the first assembly from checkpoint segments
// with a final text, never again in the process.
// Threading: the lock guards the export; arming runs before any other thread sees the state, and an assembly
// takes the export under the lock, so two assemblies never both write.
class LongDictationQAResultExportState {
 public:
  using LogSink = std::function<void(std::string_view)>;

  // Armed when the environment names an acceptable file whose folder is the user's alone; one log line either
  // way, none when the variable is absent or empty.
  [[nodiscard]] static std::unique_ptr<LongDictationQAResultExportState> arm(const ProcessEnvironment& environment,
                                                                             const std::filesystem::path& home,
                                                                             const LogSink& log);

  explicit LongDictationQAResultExportState(std::optional<LongDictationQAResultExport> armed)
      : export_(std::move(armed)) {}

  [[nodiscard]] bool armed() const;

  // A long dictation was assembled from `checkpointCount` segments: the first one with a final text takes the
  // export and writes its document; earlier short or empty ones leave it armed. Whether a document was written.
  // The log lines never carry the text.
  bool exportAssembly(const TurnFinalResult& merged, std::size_t checkpointCount, Date now, const LogSink& log);

 private:
  mutable std::mutex mutex_;
  std::optional<LongDictationQAResultExport> export_;  // guarded by mutex_
};

}  // namespace roridud
