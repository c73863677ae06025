/*
 * Works a folder as a queue of speech requests, handling one claimed file at a time. poll lists
 * the request files, and consider checks each in turn, records it, renames it to a claimed name
 * and hands the event to the handler. The claim then blocks further polls until it is settled,
 * parked or released. The lease epoch ties a claim to its owner and is read again after the
 * rename, while the stored delivery records keep settled events from being announced again.
 */
#include "agentvoice/AgentVoiceEventMonitor.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"
#include "foundation/Log.hpp"

namespace roridud {
namespace {

constexpr std::string_view kRequestSuffix = ".json";
constexpr std::string_view kClaimedSuffix = ".claimed";

// The queue folder as it is now: owner-only, 0700, opened without following a link; nothing when it is not.
UniqueDescriptor openQueueFolder(const std::filesystem::path& url) {
  try {
    return UniqueDescriptor(
        SecureLocalFile::openDirectory(url, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
  } catch (const std::exception&) {
    return UniqueDescriptor(-1);
  }
}

std::optional<struct stat> entryStatus(int directory, const std::string& name) {
  struct stat status{};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

// Renames within the folder without ever replacing an entry: 0, or the errno. Where the file system cannot
// refuse a replacement in the rename itself, a hard link (which never replaces) and an unlink do the move.
int renameWithoutReplacing(int directory, const std::string& from, const std::string& to) {
  if (systemCalls().renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors are taken to mean that the rename flag is unsupported; others are returned as
  // they are. linkat also reports EEXIST for a taken name, so putBack sees the same error either
  // way.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return errno;
  ::unlinkat(directory, from.c_str(), 0);
  return 0;
}

// Moves a claimed file back to `queueName`, or to a fresh "recovered-" name when that name is taken.
bool putBack(int directory, const std::string& claimedFileName, const std::string& queueName) {
  const int error = renameWithoutReplacing(directory, claimedFileName, queueName);
  if (error == 0) return true;
  if (error != EEXIST) return false;
  // The .json ending makes the recovered file visible to poll again.
  const std::string recovered = "recovered-" + Uuid::random().lowercaseString() + std::string(kRequestSuffix);
  return renameWithoutReplacing(directory, claimedFileName, recovered) == 0;
}

double modificationSeconds(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// Change time is left out because the claiming rename can alter it. Device, inode, size and
// modification time to the nanosecond must agree.
bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

AgentVoiceEventMonitor::AgentVoiceEventMonitor(std::filesystem::path directory, double retryDelaySeconds,
                                               LeaseEpochProvider leaseEpochProvider, SettlementHandler onSettlement,
                                               EventHandler onEvent, Dependencies dependencies)
    : delegatedDirectory_(std::move(directory)),
      deliveryStoreURL_(delegatedDirectory_ / DelegatedDeliveryStore::fileName),
      retryDelaySeconds_(retryDelaySeconds),
      leaseEpochProvider_(std::move(leaseEpochProvider)),
      onSettlement_(std::move(onSettlement)),
      onEvent_(std::move(onEvent)),
      main_(dependencies.main),
      clock_(dependencies.clock),
      watching_(dependencies.watching) {}

// The name ends in .claimed rather than .json, so poll's listing passes it over, and the queue
// name stays in front of the marker for recoverStaleClaims to restore. The 16 hex digits from the
// epoch's hash tell the claims of different lease epochs apart.
std::string AgentVoiceEventMonitor::claimedName(std::string_view queueName, std::string_view epoch) {
  return std::string(queueName) + std::string(claimMarker) + crypto::sha256Hex(epoch).substr(0, 16) +
         std::string(kClaimedSuffix);
}

void AgentVoiceEventMonitor::start() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // Remembered even if activation fails, so a later resume can try again.
  desiredStarted_ = true;
  activateIfOwned();
}

void AgentVoiceEventMonitor::stop() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  desiredStarted_ = false;
  suspendForOwnershipLoss();
}

// Clears the suspension of a running monitor; one that lost ownership is no longer started and
// goes through full activation.
void AgentVoiceEventMonitor::resume() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (started_) {
    suspended_ = false;
    poll();
  } else {
    activateIfOwned();
  }
}

void AgentVoiceEventMonitor::activateIfOwned() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!desiredStarted_ || started_) return;
  if (leaseEpochProvider_ && !leaseEpochProvider_()) {
    suspended_ = true;
    return;
  }
  suspended_ = false;
  try {
    const UniqueDescriptor folder(SecureLocalFile::openDirectory(
        delegatedDirectory_, true, SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly));
  } catch (const std::exception&) {
    Log::write(queueUnavailableMessage);
    return;
  }
  // Records must be loaded and old claims put back before the first poll, so that a recovered file
  // whose event was already settled is deleted and not announced again.
  loadDeliveryRecords();
  recoverStaleClaims();
  started_ = true;
  poll();
  // The handler called from poll may stop or suspend the monitor, so the state is checked again
  // before a watch is set up.
  if (desiredStarted_ && started_ && !suspended_ && !directoryWatch_) startWatching();
}

void AgentVoiceEventMonitor::startWatching() {
  if (watching_ == nullptr) return;
  const UniqueDescriptor folder = openQueueFolder(delegatedDirectory_);
  if (!folder.valid()) return;
  // The weak pointer turns a late notification into nothing once the monitor is gone.
  directoryWatch_ = watching_->watch(folder.get(), main_, [weak = weak_.weakPtr()] {
    if (AgentVoiceEventMonitor* self = weak.get()) self->poll();
  });
}

void AgentVoiceEventMonitor::loadDeliveryRecords() {
  deliveryRecords_ = DelegatedDeliveryStore::load(deliveryStoreURL_, now());
}

bool AgentVoiceEventMonitor::saveDeliveryRecord(DelegatedDeliveryRecord record) {
  // Kept so that a failed save can be undone and memory does not hold an outcome that was not
  // stored.
  std::vector<DelegatedDeliveryRecord> kept = deliveryRecords_;
  DelegatedDeliveryStore::replace(deliveryRecords_, std::move(record));
  DelegatedDeliveryStore::prune(deliveryRecords_, now());
  try {
    DelegatedDeliveryStore::save(deliveryStoreURL_, deliveryRecords_);
    return true;
  } catch (const std::exception&) {
    deliveryRecords_ = std::move(kept);
    Log::write(storeUnavailableMessage);
    return false;
  }
}

const DelegatedDeliveryRecord* AgentVoiceEventMonitor::record(const DelegatedSpeech& event,
                                                              std::string_view fingerprint) const {
  return DelegatedDeliveryStore::find(deliveryRecords_, event.id, fingerprint);
}

void AgentVoiceEventMonitor::removeFile(const std::string& name) const {
  if (!SecureLocalFile::validLeafName(name)) return;
  const UniqueDescriptor folder = openQueueFolder(delegatedDirectory_);
  if (folder.valid()) ::unlinkat(folder.get(), name.c_str(), 0);
}

void AgentVoiceEventMonitor::poll() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // An active claim blocks polling, which keeps handling to one event at a time; finishing that
  // claim polls again.
  if (!started_ || suspended_ || activeClaim_) return;
  std::string epoch(testLeaseEpoch);
  if (leaseEpochProvider_) {
    auto owned = leaseEpochProvider_();
    if (!owned) return;
    epoch = std::move(*owned);
  }
  const UniqueDescriptor folder = openQueueFolder(delegatedDirectory_);
  if (!folder.valid()) return;
  std::vector<std::string> names;
  try {
    names = SecureLocalFile::firstFileNames(folder.get(), kRequestSuffix, maximumListedNames);
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& name : names) {
    if (!SecureLocalFile::validLeafName(name)) continue;
    if (consider(folder.get(), name, epoch) == Handled::endPoll) return;
  }
}

AgentVoiceEventMonitor::Handled AgentVoiceEventMonitor::consider(int directory, const std::string& name,
                                                                 const std::string& epoch) {
  const auto remove = [&] { ::unlinkat(directory, name.c_str(), 0); };
  // The entry as it was before the read: the claimed file must still be this inode with this content.
  const std::optional<struct stat> before = entryStatus(directory, name);
  std::optional<DelegatedSpeech> request;
  try {
    if (before) request = DelegatedSpeech::decode(SecureLocalFile::read(name, directory, DelegatedSpeech::maximumFileBytes));
  } catch (const std::exception&) {
  }
  // A file that cannot be read or decoded, or that breaks the bounds, is deleted, so it does not
  // come up again at each poll.
  if (!request || !request->meetsVersionAndBounds()) {
    remove();
    return Handled::next;
  }
  const double at = now();
  std::string fingerprint = request->fingerprint();
  const DelegatedDeliveryRecord* existing = record(*request, fingerprint);
  // Already settled, for instance when the process ended after storing the outcome but before
  // deleting the file.
  if (existing && existing->outcome) {
    remove();
    return Handled::next;
  }
  if (!request->hasSpeakableProject()) {
    const double firstSeen = request->createdAtEpochSeconds.value_or(at);
    // The file goes only once the outcome is stored; if the save fails, it stays and is considered
    // again at a later poll.
    if (saveDeliveryRecord({request->id, fingerprint, firstSeen, at, 0, 0, DelegatedDeliveryResolution::deferred})) {
      remove();
      if (onSettlement_) onSettlement_(request->id, DelegatedDeliveryResolution::deferred);
    }
    return Handled::next;
  }

  double createdAt = at;
  if (request->createdAtEpochSeconds && std::isfinite(*request->createdAtEpochSeconds)) {
    createdAt = *request->createdAtEpochSeconds;
  } else {
    // The status taken before the read has a value here, since the request is decoded only when it
    // does.
    createdAt = modificationSeconds(*before);
  }
  // A creation time in the future counts as age 0. Created at 100 and seen at 700 gives 600.
  const double age = std::max(0.0, at - createdAt);
  DelegatedDeliveryRecord entry;
  bool stale = false;
  if (existing) {
    entry = *existing;
    // A known event also goes stale through its counters: three hard failures or more than seven
    // deferrals end it even while it is young.
    stale = age >= eventLifetimeSeconds || entry.hardFailures >= 3 || entry.deferrals > 7;
  } else {
    entry = {request->id, fingerprint, createdAt, at, 0, 0, std::nullopt};
    stale = age >= eventLifetimeSeconds;
  }
  if (stale) {
    entry.outcome = DelegatedDeliveryResolution::deferred;
    entry.updatedAt = at;
    if (saveDeliveryRecord(entry)) {
      remove();
      if (onSettlement_) onSettlement_(request->id, DelegatedDeliveryResolution::deferred);
    }
    return Handled::next;
  }
  // A claim that waits for its retry under this name: the request cannot be claimed until it is put back, and a
  // store write now would only wake the folder's watch for the same look again.
  const std::string claimed = claimedName(name, epoch);
  if (entryStatus(directory, claimed)) return Handled::next;
  // Later files would need the same store, so a failed save ends the poll. Storing before the
  // rename means a file claimed here already has its record.
  if (!saveDeliveryRecord(entry)) return Handled::endPoll;
  if (renameWithoutReplacing(directory, name, claimed) != 0) return Handled::next;
  const std::optional<struct stat> after = entryStatus(directory, claimed);
  if (!after || !sameContent(*before, *after)) {
    // Another file took the name between the read and the claim: it goes back to be read on its own.
    putBack(directory, claimed, name);
    return Handled::next;
  }
  Claim claim{claimed, name, std::move(*request), std::move(fingerprint), epoch, age};
  if (leaseEpochProvider_) {
    // Ownership may have changed during the steps above. The file goes back before suspending,
    // because activeClaim_ is not set yet and suspendForOwnershipLoss would not release it.
    const auto current = leaseEpochProvider_();
    if (!current || *current != epoch) {
      putBack(directory, claim.claimedFileName, claim.originalFileName);
      suspendForOwnershipLoss();
      return Handled::endPoll;
    }
  }
  activeClaim_ = std::move(claim);
  activeEventAgeSeconds_ = age;
  // Handed over as a copy: the handler may settle the claim before it returns, which destroys
  // activeClaim_ and the event in it.
  const DelegatedSpeech handedOff = activeClaim_->event;
  if (onEvent_) onEvent_(handedOff);
  return Handled::endPoll;
}

bool AgentVoiceEventMonitor::releaseClaimToQueue(const std::optional<Claim>& claim) {
  // No claim counts as released, so callers can pass activeClaim_ without testing it.
  if (!claim) return true;
  if (!SecureLocalFile::validLeafName(claim->claimedFileName) ||
      !SecureLocalFile::validLeafName(claim->originalFileName)) {
    return false;
  }
  const UniqueDescriptor folder = openQueueFolder(delegatedDirectory_);
  return folder.valid() && putBack(folder.get(), claim->claimedFileName, claim->originalFileName);
}

void AgentVoiceEventMonitor::recoverStaleClaims() {
  const UniqueDescriptor folder = openQueueFolder(delegatedDirectory_);
  if (!folder.valid()) return;
  std::vector<std::string> names;
  try {
    names = SecureLocalFile::firstFileNames(folder.get(), kClaimedSuffix, maximumListedNames);
  } catch (const std::exception&) {
    return;
  }
  if (names.empty()) return;
  for (const std::string& name : names) {
    const auto marker = name.find(claimMarker);
    // Without a marker only the ending is cut: "a.json.claimed" becomes "a.json".
    const std::string queueName =
        marker != std::string::npos ? name.substr(0, marker) : name.substr(0, name.size() - kClaimedSuffix.size());
    if (!SecureLocalFile::validLeafName(queueName)) continue;
    putBack(folder.get(), name, queueName);
  }
  Log::write("恢复 " + std::to_string(names.size()) + " 个跨启动遗留的委托播报");
}

// Consuming settles the active event as visible, and polling goes on. Otherwise the file returns
// to the queue and polling stays suspended until resume; without the suspension the next poll
// could take the same file again.
void AgentVoiceEventMonitor::cancelCurrent(bool consuming) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!started_) return;
  if (activeClaim_) {
    if (consuming) {
      settleClaim(*activeClaim_, DelegatedDeliveryResolution::visible);
      return;
    }
    releaseClaimToQueue(activeClaim_);
    activeClaim_.reset();
    activeEventAgeSeconds_ = 0;
    suspended_ = true;
    return;
  }
  if (!consuming) suspended_ = true;
}

// Gives up what the monitor holds: the active claim and the parked ones go back to the queue,
// where the next owner can claim them. The watch and the timers are dropped first. started_
// becomes false, so resume has to pass the lease check in activateIfOwned again.
void AgentVoiceEventMonitor::suspendForOwnershipLoss() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  directoryWatch_.reset();
  retryTimers_.clear();
  releaseClaimToQueue(activeClaim_);
  activeClaim_.reset();
  for (const auto& [id, pending] : pendingRetries_) releaseClaimToQueue(pending.claim);
  pendingRetries_.clear();
  activeEventAgeSeconds_ = 0;
  suspended_ = true;
  started_ = false;
}

}  // namespace roridud
