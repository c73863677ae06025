#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Bytes.hpp"
#include "base/RawValueEnum.hpp"
#include "clipboard_ipc/ClipboardFixtureOwning.hpp"
#include "clipboard_ipc/ClipboardSnapshotSource.hpp"

namespace roridud {

// The helper process's whole life: a start of the executable with the helper's arguments takes one snapshot of a
// named clipboard under hard resource limits, writes one frame to standard output and exits with a status that
// tells the client what happened; or, in the fixture mode of outside tests, serves a lazily rendered test item.
// Threading: the process's main thread, before anything else of the application exists.
class ClipboardSnapshotWorker {
 public:
  ClipboardSnapshotWorker() = delete;

  enum ExitStatus : int {
    succeeded = 0,
    wrongArguments = 64,
    representationUnavailable = 65,
    changedDuringSnapshot = 66,
    boundExceeded = 67,  // also: the processor-time limit could not be set
    outputFailed = 68,
  };

  // How the worker reaches the clipboard; the composition root gives the X11 ones.
  struct Platform {
    // `ownerPatience`: how long the source waits on the clipboard's owner for any one answer.
    std::function<std::unique_ptr<ClipboardSnapshotSource>(const std::string& name,
                                                           std::chrono::milliseconds ownerPatience)>
        openSource;
    std::function<std::unique_ptr<ClipboardFixtureOwning>()> makeFixtureOwner;
  };

  // The data provider of the fixture's one item, by mode.
  class ProviderFixture {
   public:
    enum class Mode { noData, slow, oversize, custom };
    static constexpr std::string_view lazyType = "com.internal.roridud.test.lazy";

    explicit ProviderFixture(Mode mode) : mode_(mode) {}
    [[nodiscard]] Mode mode() const { return mode_; }
    // noData: nothing; slow: "late" after 5 s; oversize: one byte over a representation's bound; custom: 1 KiB.
    [[nodiscard]] std::optional<Bytes> provideData() const;

   private:
    Mode mode_;
  };

  static constexpr std::string_view fixtureNamePrefix = "com.internal.roridud.test.";

  // False when the arguments (program path first) ask for neither mode; otherwise the process ends here.
  [[nodiscard]] static bool runIfRequested(const std::vector<std::string>& arguments, const Platform& platform);

  // The snapshot mode after its resource limits, writing the frame to `output`; returns the exit status.
  [[nodiscard]] static int runSnapshot(const std::vector<std::string>& arguments, const Platform& platform, int output);
  // The fixture mode, writing its ready line to `output`; returns only with a failure status.
  [[nodiscard]] static int runProviderFixture(const std::vector<std::string>& arguments, const Platform& platform,
                                              int output);
};

template <>
struct RawValues<ClipboardSnapshotWorker::ProviderFixture::Mode> {
  using M = ClipboardSnapshotWorker::ProviderFixture::Mode;
  static constexpr std::string_view typeName = "ProviderFixture.Mode";
  static constexpr std::pair<M, std::string_view> entries[] = {
      {M::noData, "noData"}, {M::slow, "slow"}, {M::oversize, "oversize"}, {M::custom, "custom"}};
};

}  // namespace roridud
