#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "delivery/ClipboardSnapshotHelperConfiguration.hpp"
#include "delivery/PasteboardSnapshot.hpp"

namespace roridud {

class Clock;

// Takes clipboard snapshots through a helper child process, so that this process never reads contents others
// put on the clipboard (a lazy owner can make a reader wait, allocate or hang). Each capture checks the helper
// file's identity, starts it with a minimal environment, polices its time, memory and output, ends it boundedly
// and accepts only one valid frame for exactly the change count it asked for.
// Threading: immutable after construction apart from the test hook, which is set before the first capture;
// captures may run on several threads at once and each blocks its caller for at most the time budget (never
// above the cap, 2 s unless a test raised it) plus the bounded termination (150 ms).
class ClipboardSnapshotHelperClient final : public PasteboardSnapshotCapturing {
 public:
  using Failure = PasteboardSnapshotCaptureFailure;

  // No configuration: every capture fails with `helperUnavailable`.
  ClipboardSnapshotHelperClient(std::optional<ClipboardSnapshotHelperConfiguration> configuration, const Clock& clock);
  ~ClipboardSnapshotHelperClient() override;
  ClipboardSnapshotHelperClient(const ClipboardSnapshotHelperClient&) = delete;
  ClipboardSnapshotHelperClient& operator=(const ClipboardSnapshotHelperClient&) = delete;

  std::variant<CapturedPasteboardSnapshot, Failure> capture(Pasteboard& pasteboard,
                                                            std::uint64_t deadlineUptimeNanoseconds) override;

  // The uptime by which the helper must be done: now plus the budget (the time-out, at most the cap), lowered to the
  // caller's deadline; a failure for a configuration out of range, an overflow, or no time left.
  [[nodiscard]] static std::variant<std::uint64_t, Failure> helperDeadline(
      const ClipboardSnapshotHelperConfiguration& configuration, std::uint64_t nowUptimeNanoseconds,
      std::uint64_t callerDeadlineUptimeNanoseconds);

  // The empty folder the helper gets as its home.
  [[nodiscard]] const std::string& helperHome() const { return helperHome_; }

  // How long the ending waits after SIGTERM and after SIGKILL before the caller goes on.
  struct EndingPatience {
    std::chrono::milliseconds afterTerminate{50};
    std::chrono::milliseconds afterKill{100};
  };

  // Tests only: runs between the identity check and the launch, where a file swap must be caught.
  void setBeforeLaunchForTesting(std::function<void()> hook) { beforeLaunch_ = std::move(hook); }
  // Tests only: a helper that outlives the ending's wait, without depending on how loaded the machine is.
  void setEndingPatienceForTesting(EndingPatience patience) { patience_ = patience; }

 private:
  std::optional<ClipboardSnapshotHelperConfiguration> configuration_;
  const Clock& clock_;
  std::string helperHome_;
  std::function<void()> beforeLaunch_;
  EndingPatience patience_;
};

}  // namespace roridud
