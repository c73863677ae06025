#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"

namespace roridud {

// One record of "voice-lease.json", the file other agent tools of the user read to find who speaks for them.
struct VoiceLease {
  std::int64_t version = 2;
  std::string owner = "roridud";
  std::int32_t pid = 0;
  double expiresAt = 0;  // seconds since 1970
  std::optional<std::string> epoch;

  friend bool operator==(const VoiceLease&, const VoiceLease&) = default;
};

// What one renewal's file work found: the confirmed lease, or why there is none. Another holder (a live
// instance's unexpired lease, or a writer that replaced ours before the read-back) is the lease's own rule; a
// file system that would not take the lease (its folder, the write, the read-back) is a fault of the machine,
// and `error` keeps the errno the failing call left (ENOSPC when the disk is full; 0 when none was left).
struct VoiceLeaseRenewal {
  enum class Failure { heldElsewhere, unwritable };
  std::optional<VoiceLease> lease;
  std::optional<Failure> failure;
  int error = 0;

  [[nodiscard]] bool diskFull() const noexcept;
  explicit operator bool() const noexcept { return lease.has_value(); }
  const VoiceLease* operator->() const { return &*lease; }
};

// Keeps this process's claim on the user's delegated voice fresh and reports when it gains or loses it.
// A renewal reads the lease file first and leaves alone an unexpired lease of this program that names another
// live process and expires within one lease duration, so two instances never both speak; otherwise it replaces
// the file atomically and reads it back, and owns the voice only while that read-back is its own unexpired lease.
// The application also holds its single-instance lock in the lease's folder, so that instances whose data folders
// differ still meet there.
// Threading: lives on `main` (start, stop, the callback, every field); the file work of a renewal runs on
// `fileWork` with copied values and reports back through `main`. `clock` and both executors outlive it.
class VoiceOwnershipLease {
 public:
  static constexpr const char* kLeaseFileName = "voice-lease.json";
  static constexpr const char* kDelegatedFolderName = "roridud-queue";
  static constexpr std::int64_t kMaximumLeaseBytes = 4096;
  static constexpr const char* kUnavailableMessage = "Agent Voice ownership lease unavailable";
  static constexpr const char* kLapsedMessage = "Agent Voice ownership lapsed: no renewal confirmed before expiry";

  // ".local/state/agent-voice" under the home folder, and the delegated speech queue inside it.
  [[nodiscard]] static std::filesystem::path stateDirectory();
  [[nodiscard]] static std::filesystem::path delegatedDirectory();

  VoiceOwnershipLease(std::filesystem::path stateDirectory, double leaseDurationSeconds,
                      double renewalIntervalSeconds, Executor& main, Executor& fileWork, Clock& clock);
  VoiceOwnershipLease(const VoiceOwnershipLease&) = delete;
  VoiceOwnershipLease& operator=(const VoiceOwnershipLease&) = delete;

  void start();
  void stop();
  [[nodiscard]] bool isRunning() const;
  [[nodiscard]] std::optional<std::string> ownedEpoch() const;
  [[nodiscard]] const std::string& processEpoch() const { return processEpoch_; }
  [[nodiscard]] const std::filesystem::path& leaseURL() const { return leaseURL_; }

  // Called with true on becoming the owner, false on ceasing to be, and false once by every effective start.
  std::function<void(bool)> onOwnershipChange;

  // One renewal's file work: the confirmed lease, or nothing. `now` is seconds since 1970 at the time of the
  // read-before-write; a foreign lease expiring after now + `leaseDurationSeconds` is replaced; `isAlive` tells
  // whether a process identifier names a running process.
  [[nodiscard]] static VoiceLeaseRenewal renewFile(const std::filesystem::path& stateDirectory, std::int32_t pid,
                                                   double expiresAt, const std::string& epoch, double now,
                                                   double leaseDurationSeconds,
                                                   const std::function<bool(std::int32_t)>& isAlive);
  // Why the last renewal confirmed no lease; none after a confirmed one. A voice lost because the disk is full
  // is told apart from one another instance holds.
  [[nodiscard]] std::optional<VoiceLeaseRenewal> lastFailedRenewal() const { return lastFailure_; }
  [[nodiscard]] static std::string encode(const VoiceLease& lease);
  // Nothing for text that is not a lease (missing or mistyped required keys).
  [[nodiscard]] static std::optional<VoiceLease> decode(std::string_view text);
  [[nodiscard]] static bool processIsAlive(std::int32_t pid);

 private:
  void renew();
  void renewalFinished(std::uint64_t generation, VoiceLeaseRenewal renewal);
  void publishOwnership(std::optional<std::string> epoch, double expiresAt);
  [[nodiscard]] double now() const { return clock_.wallNow().unixSeconds(); }

  const std::filesystem::path stateDirectory_;
  const std::filesystem::path leaseURL_;
  const std::filesystem::path delegatedDirectory_;
  const double leaseDurationSeconds_;
  const double renewalIntervalSeconds_;
  Executor& main_;
  Executor& fileWork_;
  Clock& clock_;
  Timer timer_;
  bool desiredRunning_ = false;
  bool renewalInFlight_ = false;
  std::uint64_t renewalGeneration_ = 0;
  const std::string processEpoch_;
  double confirmedExpiresAt_ = 0;
  std::optional<std::string> confirmedEpoch_;
  bool lastPublishedOwnership_ = false;
  std::optional<VoiceLeaseRenewal> lastFailure_;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<VoiceOwnershipLease> weak_{this};
};

}  // namespace roridud
