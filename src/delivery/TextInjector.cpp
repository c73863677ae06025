#include "delivery/TextInjector.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/TimerHandle.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"

namespace roridud {

namespace {

using PasteResult = TextInjector::Result;

constexpr std::chrono::milliseconds kPasteRestoreClockPoll{5};
constexpr std::chrono::milliseconds kPasteLandedPoll{20};

// Paste failures go to the system log only (standard error stands in for it).
void writePasteSystemLogLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::cerr << line << std::flush;
}

// Puts the captured clipboard back after the keystroke, unless a newer writer owns the clipboard, at most once:
// whichever of the paste's own resolution and a revocation's comes first wins, and the other reads its answer.
// On a clipboard that can tell which process read it (X11, where the target fetches the text only after the
// keystroke, as late as a loaded machine makes it), the wait ends as soon as the target has its text and lasts,
// if need be, until the paste's deadline: putting the old contents back before the target read would paste them.
// When the paste can read the target's field back, the wait goes on past that read until the field shows the
// text, leaving the read-back its time before the deadline: a browser fetches the clipboard once as the keystroke
// arrives and again when it pastes. Elsewhere it is a fixed delay of at most half a second.
// Threading: `resolveMutex_` serializes whole resolutions so two resolvers never restore over each other;
// `mutex_` guards the resolution and the wake flags; any thread.
class PasteRestoreCoordinator : public std::enable_shared_from_this<PasteRestoreCoordinator> {
 public:
  enum class Resolution { preserved, failed };

  PasteRestoreCoordinator(Pasteboard& pasteboard, std::int64_t expectedChange, PasteboardSnapshot snapshot)
      : pasteboard_(pasteboard), expectedChange_(expectedChange), snapshot_(std::move(snapshot)) {}

  // Asks the clipboard to end the wait when the process `pid` has read what the paste wrote. Before the keystroke,
  // so that no read is missed.
  void watchTargetRead(std::int32_t pid) {
    std::weak_ptr<PasteRestoreCoordinator> weak = weak_from_this();
    targetReadWatched_ = pasteboard_.watchRead(expectedChange_, pid, [weak] {
      if (auto self = weak.lock()) self->wake(true);
    });
  }

  void wait(const TextInjector::PasteArguments& arguments) {
    const std::chrono::nanoseconds limit = waitLimit(arguments);
    if (limit <= std::chrono::nanoseconds::zero()) return;
    Clock& clock = *arguments.clock;
    const auto end = clock.uptime() + limit;
    waitForWake(arguments, limit, end);
    if (!arguments.textLanded) return;
    // The target has asked for the text, which proves only that it asked: keep it until the field shows it, leaving
    // the read-back after the paste its own time before the deadline.
    const auto landedBy = std::min<std::chrono::nanoseconds>(
        end, std::chrono::nanoseconds(arguments.deadlineUptimeNanoseconds) - TextInjector::kReadBackReserve);
    while (clock.uptime() < landedBy) {
      {
        std::lock_guard lock(mutex_);
        if (!targetRead_ || resolution_) return;
      }
      // Once another writer owns the clipboard, nothing more of ours can be fetched.
      if (pasteboard_.changeCount() != expectedChange_ || arguments.textLanded()) return;
      // Each reading is a round of questions to the target, which is busy pasting: asked at the read-back's pace.
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kPasteLandedPoll, [this] { return resolution_.has_value(); });
    }
  }

  // True when the previous contents are back or a newer writer's contents were left in place.
  bool resolve() {
    std::lock_guard resolving(resolveMutex_);
    {
      std::lock_guard lock(mutex_);
      if (resolution_) return *resolution_ == Resolution::preserved;
    }
    Resolution taken = Resolution::preserved;
    if (pasteboard_.changeCount() == expectedChange_ &&
        !std::holds_alternative<PasteboardSnapshot::Restored>(snapshot_.restore(pasteboard_))) {
      taken = Resolution::failed;
    }
    std::lock_guard lock(mutex_);
    if (!resolution_) {
      resolution_ = taken;
      woken_ = true;
      wake_.notify_all();
    }
    return *resolution_ == Resolution::preserved;
  }

 private:
  std::chrono::nanoseconds waitLimit(const TextInjector::PasteArguments& arguments) const {
    const double delay = arguments.restoreDelay;
    if (std::isfinite(delay) && delay <= 0) return std::chrono::nanoseconds::zero();
    if (targetReadWatched_) {
      const auto untilDeadline = std::chrono::nanoseconds(arguments.deadlineUptimeNanoseconds) - arguments.clock->uptime();
      return std::min<std::chrono::nanoseconds>(untilDeadline, TextInjector::kLongestTargetReadWait);
    }
    std::chrono::nanoseconds limit = TextInjector::kLongestRestoreWait;
    if (std::isfinite(delay)) {
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(std::min(delay, 1.0))));
    }
    return limit;
  }

  // Until the target's read, the clipboard's own timeout or a resolution.
  void waitForWake(const TextInjector::PasteArguments& arguments, std::chrono::nanoseconds limit,
                   std::chrono::nanoseconds end) {
    Clock& clock = *arguments.clock;
    Executor& executor = *arguments.timerExecutor;
    if (executor.isCurrent()) {
      // The timer's job would wait on this very executor behind the wait it is meant to end: watch the clock.
      std::unique_lock lock(mutex_);
      while (!woken_ && clock.uptime() < end) wake_.wait_for(lock, kPasteRestoreClockPoll);
      return;
    }
    std::weak_ptr<PasteRestoreCoordinator> weak = weak_from_this();
    TimerHandle timer = clock.scheduleAfter(limit, executor, [weak] {
      if (auto self = weak.lock()) self->wake(false);
    });
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return woken_; });
    }
    timer.cancel();
  }

  void wake(bool targetRead) {
    std::lock_guard lock(mutex_);
    woken_ = true;
    targetRead_ = targetRead_ || targetRead;
    wake_.notify_all();
  }

  Pasteboard& pasteboard_;
  const std::int64_t expectedChange_;
  const PasteboardSnapshot snapshot_;
  std::mutex resolveMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;  // the wait may end: resolved, timed out or read by the target
  bool targetReadWatched_ = false;
  bool targetRead_ = false;  // the target has fetched what the paste wrote
  std::optional<Resolution> resolution_;
};

struct PendingPasteRestore {
  std::shared_ptr<PasteRestoreCoordinator> coordinator;
  std::optional<Uuid> cleanupID;
};
using PasteEffectStart = std::variant<PasteResult, PendingPasteRestore>;

bool pasteProgressGranted(const TextInjector::PasteArguments& arguments) {
  return arguments.transaction == nullptr || arguments.transaction->permitsProgress();
}

PasteResult pasteRefusedProgress(const TextInjector::PasteArguments& arguments) {
  return arguments.transaction != nullptr && arguments.transaction->mutationAttempted()
             ? PasteResult::deliveryUnverified
             : PasteResult::snapshotUnavailable;
}

std::optional<PasteResult> pasteGateChecks(const TextInjector::PasteArguments& arguments) {
  if (!arguments.accessibilityTrusted()) return PasteResult::accessibilityPermissionMissing;
  if (!arguments.target || !arguments.targetValidator(*arguments.target)) return PasteResult::targetChanged;
  if (arguments.secureInputActive()) return PasteResult::secureInputActive;
  return std::nullopt;
}

// The clipboard holds exactly `text` as its one item's one plain-text type, at `changeCount` throughout.
bool ownsExactInjectedString(std::string_view text, Pasteboard& pasteboard, std::int64_t changeCount) {
  if (pasteboard.changeCount() != changeCount) return false;
  const auto items = pasteboard.items();
  if (pasteboard.changeCount() != changeCount) return false;
  if (items.size() != 1) return false;
  const auto& item = items.front();
  if (item.size() != 1 || item.begin()->first != Pasteboard::kPlainTextType) return false;
  const auto written = pasteboard.string(Pasteboard::kPlainTextType);
  if (!written || *written != text) return false;
  return pasteboard.changeCount() == changeCount;
}

class PasteMutation {
 public:
  PasteMutation(std::string_view text, const TextInjector::PasteArguments& arguments,
                const CapturedPasteboardSnapshot& captured)
      : text_(text), arguments_(arguments), pasteboard_(*arguments.pasteboard), captured_(captured) {}

  PasteEffectStart run() {
    if (pasteboard_.changeCount() != captured_.changeCount) return PasteResult::clipboardChanged;
    cleared_ = pasteboard_.clearContents();
    if (pasteboard_.changeCount() != cleared_) return restoreOwned(PasteResult::clipboardWriteFailed);
    if (!pasteboard_.items().empty()) return restoreOwned(PasteResult::clipboardWriteFailed);
    const bool written = arguments_.injectedStringWriter
                             ? arguments_.injectedStringWriter(pasteboard_, text_)
                             : pasteboard_.setString(text_, Pasteboard::kPlainTextType);
    if (!written || !ownsExactInjectedString(text_, pasteboard_, cleared_)) {
      return restoreOwned(PasteResult::clipboardWriteFailed);
    }
    if (!arguments_.targetValidator(*arguments_.target)) {
      return pasteboard_.changeCount() == cleared_ ? restoreOwned(PasteResult::targetChanged)
                                                   : PasteResult::clipboardChanged;
    }
    const bool secure = arguments_.secureInputActive();
    const bool stillOwned = pasteboard_.changeCount() == cleared_;
    if (secure) return stillOwned ? restoreOwned(PasteResult::secureInputActive) : PasteResult::clipboardChanged;
    if (!stillOwned) return PasteResult::clipboardChanged;
    auto coordinator = std::make_shared<PasteRestoreCoordinator>(pasteboard_, cleared_, captured_.snapshot);
    coordinator->watchTargetRead(arguments_.target->pid);
    if (!arguments_.eventPoster->postPaste(arguments_.target->pid)) {
      return restoreOwned(PasteResult::eventCreationFailed);
    }
    if (arguments_.transaction == nullptr) return PendingPasteRestore{coordinator, std::nullopt};
    // A revocation restores the clipboard at once rather than after the wait.
    auto cleanupID = arguments_.transaction->addRevocationCleanup([coordinator] { coordinator->resolve(); });
    if (!cleanupID) coordinator->resolve();
    return PendingPasteRestore{coordinator, cleanupID};
  }

 private:
  // Puts the snapshot back only while the clipboard still holds our own write; otherwise leaves it alone.
  PasteResult restoreOwned(PasteResult failedStep) {
    if (pasteboard_.changeCount() != cleared_) return failedStep;
    const auto restored = captured_.snapshot.restore(pasteboard_);
    if (const auto* failure = std::get_if<PasteboardSnapshot::RestoreFailure>(&restored)) {
      writePasteSystemLogLine("Roridud: clipboard restore failed (" + std::string(rawValue(*failure)) + ")");
      return PasteResult::snapshotUnavailable;
    }
    return failedStep;
  }

  std::string_view text_;
  const TextInjector::PasteArguments& arguments_;
  Pasteboard& pasteboard_;
  const CapturedPasteboardSnapshot& captured_;
  std::int64_t cleared_ = 0;
};

}  // namespace

TextInjector::Result TextInjector::paste(std::string_view text, const PasteArguments& arguments) {
  if (!pasteProgressGranted(arguments)) return pasteRefusedProgress(arguments);
  if (auto refused = pasteGateChecks(arguments)) return *refused;

  Pasteboard& pasteboard = *arguments.pasteboard;
  auto capture = arguments.snapshotCapturer->capture(pasteboard, arguments.deadlineUptimeNanoseconds);
  if (const auto* failure = std::get_if<PasteboardSnapshotCaptureFailure>(&capture)) {
    if (*failure == PasteboardSnapshotCaptureFailure::changedDuringCapture) return Result::clipboardChanged;
    writePasteSystemLogLine("Roridud: clipboard snapshot unavailable (" + std::string(rawValue(*failure)) + ")");
    return Result::snapshotUnavailable;
  }
  const auto& captured = std::get<CapturedPasteboardSnapshot>(capture);
  if (pasteboard.changeCount() != captured.changeCount) return Result::clipboardChanged;

  if (!pasteProgressGranted(arguments)) return pasteRefusedProgress(arguments);
  if (auto refused = pasteGateChecks(arguments)) return *refused;
  if (pasteboard.changeCount() != captured.changeCount) return Result::clipboardChanged;

  PasteMutation mutation(text, arguments, captured);
  PasteEffectStart start;
  if (arguments.transaction != nullptr) {
    auto permitted = arguments.transaction->withMutationPermit([&] { return mutation.run(); });
    if (!permitted) return pasteRefusedProgress(arguments);
    start = std::move(*permitted);
  } else {
    start = mutation.run();
  }
  if (const auto* terminal = std::get_if<Result>(&start)) return *terminal;

  auto& pending = std::get<PendingPasteRestore>(start);
  pending.coordinator->wait(arguments);
  const bool preserved = pending.coordinator->resolve();
  if (arguments.transaction != nullptr) arguments.transaction->removeRevocationCleanup(pending.cleanupID);
  if (!preserved) {
    writePasteSystemLogLine("Roridud: clipboard restore failed");
    return Result::deliveryUnverified;
  }
  return pasteProgressGranted(arguments) ? Result::sent : Result::deliveryUnverified;
}

}  // namespace roridud
