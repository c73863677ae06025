#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentvoice/DelegatedDeliveryStore.hpp"
#include "agentvoice/DelegatedSpeech.hpp"
#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"
#include "platform/DirectoryChangeWatching.hpp"

namespace roridud {

// The owner's side of the delegated speech queue. While this process owns the voice it watches the queue folder,
// takes the requests one at a time in name order, claims each by renaming its file, and hands it to the
// application; the application's report settles the claim, arms a retry or puts the request back. Malformed
// requests are deleted; settled, stale or unspeakable ones are settled without a hand-off.
//
// Everything a writer controls is outside input: the folder is opened once per pass (owner-only, 0700) and every
// name is worked relative to that descriptor without following links; a request is read only as a regular,
// singly linked file of the user with mode 0600 and at most 64 KiB; a claimed file must still be the inode that
// was read. Renames never replace: a name taken in the meantime sends the put-back to a "recovered-" name.
//
// Threading: lives on `main` (calls, the watch's events, retry timers and all file work); `clock`, `main` and
// the watching port outlive it. `onEvent` and `onSettlement` run synchronously and may call back in.
class AgentVoiceEventMonitor {
 public:
  struct Claim {
    std::string claimedFileName;
    std::string originalFileName;
    DelegatedSpeech event;
    std::string fingerprint;
    std::string leaseEpoch;
    double ageSeconds = 0;

    friend bool operator==(const Claim&, const Claim&) = default;
  };
  struct PendingRetry {
    Uuid id;
    Claim claim;
  };

  using LeaseEpochProvider = std::function<std::optional<std::string>()>;
  using SettlementHandler = std::function<void(const std::string& eventID, DelegatedDeliveryResolution)>;
  using EventHandler = std::function<void(const DelegatedSpeech&)>;

  static constexpr std::string_view claimMarker = ".__roridud_claim__";
  static constexpr std::string_view testLeaseEpoch = "test-lease-epoch";
  static constexpr int maximumListedNames = 256;
  static constexpr double eventLifetimeSeconds = 600;
  static constexpr double busyRetryDelaySeconds = 0.1;
  static constexpr const char* queueUnavailableMessage = "Agent Voice ownership queue unavailable";
  static constexpr const char* storeUnavailableMessage = "委托播报终态账本不可用；保留 claim 防止重复播报";

  struct Dependencies {
    Executor& main;
    Clock& clock;
    // Nothing: no watch; the owner polls through `resume` and settlements.
    DirectoryChangeWatching* watching = nullptr;
  };

  // `leaseEpochProvider` is absent only in tests: claims are then made under "test-lease-epoch".
  AgentVoiceEventMonitor(std::filesystem::path directory, double retryDelaySeconds,
                         LeaseEpochProvider leaseEpochProvider, SettlementHandler onSettlement, EventHandler onEvent,
                         Dependencies dependencies);
  AgentVoiceEventMonitor(const AgentVoiceEventMonitor&) = delete;
  AgentVoiceEventMonitor& operator=(const AgentVoiceEventMonitor&) = delete;

  void start();
  void stop();
  void resume();
  void activateIfOwned();
  void poll();
  // Puts the claimed file back under its queue name, or a "recovered-" name when that is taken.
  bool releaseClaimToQueue(const std::optional<Claim>& claim);
  void cancelCurrent(bool consuming);
  void suspendForOwnershipLoss();

  // Settlement and retry (AgentVoiceEventMonitor+Settlement.cpp). The claim is taken by value: callers pass the
  // active claim itself, which the settlement clears.
  void settleClaim(Claim claim, DelegatedDeliveryResolution resolution);
  void retryOrSettle(Claim claim);
  void armRetry(const Uuid& id, double delaySeconds);

  // "<queue name>.__roridud_claim__<16 hex digits of SHA-256(epoch)>.claimed".
  [[nodiscard]] static std::string claimedName(std::string_view queueName, std::string_view epoch);

  [[nodiscard]] const std::optional<Claim>& activeClaim() const { return activeClaim_; }
  [[nodiscard]] double activeEventAgeSeconds() const { return activeEventAgeSeconds_; }
  [[nodiscard]] bool desiredStarted() const { return desiredStarted_; }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool suspended() const { return suspended_; }
  [[nodiscard]] bool watching() const { return directoryWatch_ != nullptr; }
  [[nodiscard]] const std::map<Uuid, PendingRetry>& pendingRetries() const { return pendingRetries_; }
  [[nodiscard]] const std::vector<DelegatedDeliveryRecord>& deliveryRecords() const { return deliveryRecords_; }
  [[nodiscard]] const std::filesystem::path& directory() const { return delegatedDirectory_; }
  [[nodiscard]] const std::filesystem::path& deliveryStoreURL() const { return deliveryStoreURL_; }

 private:
  enum class Handled { next, endPoll };

  void loadDeliveryRecords();
  bool saveDeliveryRecord(DelegatedDeliveryRecord record);
  [[nodiscard]] const DelegatedDeliveryRecord* record(const DelegatedSpeech& event, std::string_view fingerprint) const;
  void recoverStaleClaims();
  Handled consider(int directory, const std::string& name, const std::string& epoch);
  // Unlinks a name in the queue folder; failures are ignored.
  void removeFile(const std::string& name) const;
  void finishSettlement(const Claim& claim, DelegatedDeliveryResolution resolution);
  void retryFired(const Uuid& id);
  void startWatching();
  [[nodiscard]] double now() const { return clock_.wallNow().unixSeconds(); }

  const std::filesystem::path delegatedDirectory_;
  const std::filesystem::path deliveryStoreURL_;
  const double retryDelaySeconds_;
  LeaseEpochProvider leaseEpochProvider_;
  SettlementHandler onSettlement_;
  EventHandler onEvent_;
  Executor& main_;
  Clock& clock_;
  DirectoryChangeWatching* watching_;

  std::unique_ptr<DirectoryChangeWatch> directoryWatch_;
  std::optional<Claim> activeClaim_;
  std::map<Uuid, PendingRetry> pendingRetries_;
  std::map<Uuid, std::unique_ptr<Timer>> retryTimers_;
  std::vector<DelegatedDeliveryRecord> deliveryRecords_;
  bool suspended_ = false;
  double activeEventAgeSeconds_ = 0;
  bool desiredStarted_ = false;
  bool started_ = false;
  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<AgentVoiceEventMonitor> weak_{this};
};

}  // namespace roridud
