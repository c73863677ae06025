/*
 * Claims the voice by writing an expiring lease file and confirming it through a read-back. A
 * timer on the main executor starts renewals, the file work runs on another executor, and the
 * result returns to the main executor, where ownership is updated and changes are announced. A
 * generation number ties each result to the renewal that asked for it, so results from before a
 * stop are dropped. Ownership depends on the clock as well as on the last result, so it ends at
 * the expiry even if no renewal ever returns.
 */
#include "speechout/VoiceOwnershipLease.hpp"

#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Uuid.hpp"
#include "foundation/Log.hpp"

namespace roridud {

namespace {

// Turns a failed read into an empty result, which callers weigh differently: before the write it
// means no rival holder, after the write it means the lease is unconfirmed.
std::optional<VoiceLease> readLease(const std::filesystem::path& url) {
  try {
    return VoiceOwnershipLease::decode(toString(SecureLocalFile::read(url, VoiceOwnershipLease::kMaximumLeaseBytes)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path VoiceOwnershipLease::stateDirectory() { return AppPaths::agentVoiceState(); }

std::filesystem::path VoiceOwnershipLease::delegatedDirectory() { return stateDirectory() / kDelegatedFolderName; }

// The two derived paths are built from the member, not the parameter, which has been moved from by
// then. This relies on `stateDirectory_` being declared before them.
VoiceOwnershipLease::VoiceOwnershipLease(std::filesystem::path stateDirectory, double leaseDurationSeconds,
                                         double renewalIntervalSeconds, Executor& main, Executor& fileWork,
                                         Clock& clock)
    : stateDirectory_(std::move(stateDirectory)),
      leaseURL_(stateDirectory_ / kLeaseFileName),
      delegatedDirectory_(stateDirectory_ / kDelegatedFolderName),
      leaseDurationSeconds_(leaseDurationSeconds),
      renewalIntervalSeconds_(renewalIntervalSeconds),
      main_(main),
      fileWork_(fileWork),
      clock_(clock),
      timer_(clock, main),
      processEpoch_(Uuid::random().lowercaseString()) {}

std::string VoiceOwnershipLease::encode(const VoiceLease& lease) {
  json::Value value = json::Value::object();
  value["version"] = lease.version;
  value["owner"] = lease.owner;
  value["pid"] = lease.pid;
  value["expires_at"] = lease.expiresAt;
  // The key is left out when there is no epoch, and `decode` accepts its absence, unlike that of
  // the other keys.
  if (lease.epoch) value["epoch"] = *lease.epoch;
  return json::write(value);
}

std::optional<VoiceLease> VoiceOwnershipLease::decode(std::string_view text) {
  try {
    const json::Value value = json::parse(text, {.mode = json::ParseMode::lenient});
    VoiceLease lease;
    lease.version = json::get<std::int64_t>(value, "version");
    lease.owner = json::get<std::string>(value, "owner");
    lease.pid = json::get<std::int32_t>(value, "pid");
    lease.expiresAt = json::get<double>(value, "expires_at");
    lease.epoch = json::getOptional<std::string>(value, "epoch");
    return lease;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool VoiceOwnershipLease::processIsAlive(std::int32_t pid) {
  // Zero and negative values make `kill` address process groups instead of one process, so they
  // must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM still means the process exists,
  // but may not be signalled by this user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool VoiceLeaseRenewal::diskFull() const noexcept {
  // An exhausted disk quota counts as a full disk too.
  return failure == Failure::unwritable && (error == ENOSPC || error == EDQUOT);
}

VoiceLeaseRenewal VoiceOwnershipLease::renewFile(const std::filesystem::path& stateDirectory, std::int32_t pid,
                                                 double expiresAt, const std::string& epoch, double now,
                                                 double leaseDurationSeconds,
                                                 const std::function<bool(std::int32_t)>& isAlive) {
  using Failure = VoiceLeaseRenewal::Failure;
  try {
    SecureLocalFile::prepareOwnerOnlyDirectory(stateDirectory);
    SecureLocalFile::prepareOwnerOnlyDirectory(stateDirectory / kDelegatedFolderName);
    const std::filesystem::path url = stateDirectory / kLeaseFileName;
    // The last writer would hold the file: another instance that still holds an unexpired lease keeps it, and
    // this process stays silent until that lease runs out or its holder is gone. Only a lease an instance could
    // have written counts: this program's, expiring within one lease duration (no renewal writes further ahead),
    // so that a file naming some live process with a far expiry cannot silence this program for good.
    if (const std::optional<VoiceLease> current = readLease(url)) {
      // With now at 1000 and a duration of 30, a live rival's lease expiring at 1020 is respected,
      // while one expiring at 990 or 1100 is replaced. A lease with our own pid is replaced too,
      // which is how ordinary renewal proceeds.
      if (current->pid != pid && current->owner == "roridud" && current->expiresAt > now &&
          current->expiresAt <= now + leaseDurationSeconds && isAlive(current->pid)) {
        return {std::nullopt, Failure::heldElsewhere, 0};
      }
    }
    const VoiceLease mine{2, "roridud", pid, expiresAt, epoch};
    const std::string encoded = encode(mine);
    // Checked before writing, so an oversized record leaves the existing file untouched.
    if (std::cmp_greater(encoded.size(), kMaximumLeaseBytes)) return {std::nullopt, Failure::unwritable, 0};
    SecureLocalFile::atomicWrite(asBytes(encoded), url, kMaximumLeaseBytes);
    // A writer that replaced the file between our write and this read leaves us without a lease.
    errno = 0;
    const std::optional<VoiceLease> readBack = readLease(url);
    if (!readBack) return {std::nullopt, Failure::unwritable, errno};
    // The epoch tells this process from an earlier one that had the same pid. The expiry is
    // compared bit for bit, so it must survive the JSON round trip exactly.
    if (readBack->version != 2 || readBack->owner != "roridud" || readBack->pid != pid ||
        readBack->epoch != epoch || std::bit_cast<std::uint64_t>(readBack->expiresAt) !=
                                        std::bit_cast<std::uint64_t>(expiresAt)) {
      return {std::nullopt, Failure::heldElsewhere, 0};
    }
    return {readBack, std::nullopt, 0};
  } catch (const std::exception&) {
    // First, before anything else can set it: the failing call's errno is the reason.
    const int error = errno;
    return {std::nullopt, Failure::unwritable, error};
  }
}

void VoiceOwnershipLease::start() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (desiredRunning_) return;
  desiredRunning_ = true;
  // Delegated speech stays suspended until the first confirmed renewal.
  if (onOwnershipChange) onOwnershipChange(false);
  // The first attempt is made now instead of one interval later.
  renew();
  timer_.startRepeating(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(renewalIntervalSeconds_)),
                        [this] {
                          // Ownership lapses at the expiry even while a renewal is stuck in the file system.
                          if (confirmedExpiresAt_ <= now()) {
                            // Logged only on the change from owner to non-owner, so later ticks
                            // without a lease do not repeat it.
                            if (lastPublishedOwnership_) Log::write(kLapsedMessage);
                            publishOwnership(std::nullopt, 0);
                          }
                          renew();
                        });
}

void VoiceOwnershipLease::renew() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // A tick that finds a renewal still in flight starts no second one, so at most one result is
  // awaited at a time.
  if (!desiredRunning_ || renewalInFlight_) return;
  renewalInFlight_ = true;
  // If renewal 3 is in flight when `stop` raises the counter to 4, a restart uses 5 and the late
  // result of 3 is ignored.
  const std::uint64_t generation = ++renewalGeneration_;
  const auto pid = static_cast<std::int32_t>(::getpid());
  // The expiry is fixed before the work is queued, so time spent waiting or writing shortens the
  // lease instead of extending it.
  const double expiresAt = now() + leaseDurationSeconds_;
  fileWork_.post([weak = weak_.weakPtr(), &main = main_, &clock = clock_, directory = stateDirectory_, pid,
                  expiresAt, epoch = processEpoch_, duration = leaseDurationSeconds_, generation] {
    VoiceLeaseRenewal renewal =
        renewFile(directory, pid, expiresAt, epoch, clock.wallNow().unixSeconds(), duration, processIsAlive);
    main.post(weak.bind([generation, renewal = std::move(renewal)](VoiceOwnershipLease& self) mutable {
      self.renewalFinished(generation, std::move(renewal));
    }));
  });
}

void VoiceOwnershipLease::renewalFinished(std::uint64_t generation, VoiceLeaseRenewal renewal) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!desiredRunning_ || generation != renewalGeneration_) return;
  renewalInFlight_ = false;
  // Slow file work can confirm a lease that has already expired, hence the second look at the
  // clock.
  if (renewal.lease && renewal.lease->epoch == processEpoch_ && renewal.lease->expiresAt > now()) {
    lastFailure_.reset();
    publishOwnership(renewal.lease->epoch, renewal.lease->expiresAt);
    return;
  }
  if (!renewal.failure) renewal.failure = VoiceLeaseRenewal::Failure::heldElsewhere;  // confirmed, but stale
  const std::string reason = renewal.failure == VoiceLeaseRenewal::Failure::heldElsewhere ? "held by another instance"
                             : renewal.diskFull() ? "disk full (ENOSPC)"
                                                  : "not writable (errno " + std::to_string(renewal.error) + ")";
  // Set before the change is published, so that what the loss drops can tell why.
  lastFailure_ = std::move(renewal);
  publishOwnership(std::nullopt, 0);
  Log::write(std::string(kUnavailableMessage) + ": " + reason);
}

void VoiceOwnershipLease::publishOwnership(std::optional<std::string> epoch, double expiresAt) {
  // Both fields are set before the callback, so a listener asking `isRunning` or `ownedEpoch` gets
  // the new answer.
  confirmedEpoch_ = std::move(epoch);
  confirmedExpiresAt_ = expiresAt;
  const bool owned = isRunning();
  // Successful renewals by a current owner stop here, and listeners hear only of changes.
  if (owned == lastPublishedOwnership_) return;
  lastPublishedOwnership_ = owned;
  if (onOwnershipChange) onOwnershipChange(owned);
}

void VoiceOwnershipLease::stop() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Remembered before the state is cleared, because only an owner has a loss to announce. The
  // lease file is not removed here and simply runs out.
  const bool wasOwner = lastPublishedOwnership_;
  desiredRunning_ = false;
  timer_.stop();
  ++renewalGeneration_;
  renewalInFlight_ = false;
  confirmedEpoch_.reset();
  confirmedExpiresAt_ = 0;
  lastPublishedOwnership_ = false;
  if (wasOwner && onOwnershipChange) onOwnershipChange(false);
}

bool VoiceOwnershipLease::isRunning() const {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // The expiry instant itself no longer counts as owned, which agrees with the timer's check. This
  // can turn false before the next tick announces the loss.
  return desiredRunning_ && confirmedEpoch_ == processEpoch_ && now() < confirmedExpiresAt_;
}

std::optional<std::string> VoiceOwnershipLease::ownedEpoch() const {
  return isRunning() ? confirmedEpoch_ : std::nullopt;
}

}  // namespace roridud
