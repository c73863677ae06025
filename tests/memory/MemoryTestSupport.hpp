#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "context/ContextSourceError.hpp"
#include "foundation/LocalStoreError.hpp"
#include "support/AsyncTestSupport.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace roridud::memory_test {

inline const OwnerID kOwner{"owner-1"};
inline constexpr Date kNow = Date::fromSinceReference(787'000'000.25);

// A source whose manifest a test may change between reads (`afterReads` reads, then `changed`), and whose
// commit and reconcile answer as a test scripts them (each counted); unscripted, they fail the test.
class ScriptedSource final : public PersonalContextSource {
 public:
  explicit ScriptedSource(PersonalContextSourceManifest manifest, OwnerID owner = kOwner)
      : owner_(std::move(owner)), manifest_(std::move(manifest)) {}

  [[nodiscard]] const OwnerID& ownerID() const override { return owner_; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (changed_ && reads_ > changeAfter_) return *changed_;
    return manifest_;
  }
  Task<ContextSourceHealth> probeHealth() override { co_return manifest_.health; }
  Task<std::vector<ContextHit>> retrieve(ContextQuery, std::shared_ptr<ContextRetrievalAuthorization>,
                                         CancellationToken) override {
    co_return std::vector<ContextHit>{};
  }
  Task<ContextMutationReceipt> commit(ContextSourceMutation mutation) override {
    ++commits;
    if (!onCommit) throw std::logic_error("commit not scripted");
    co_return onCommit(mutation);
  }
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation mutation) override {
    ++reconciles;
    if (!onReconcile) throw std::logic_error("reconcile not scripted");
    co_return onReconcile(mutation);
  }

  std::function<ContextMutationReceipt(const ContextSourceMutation&)> onCommit;
  std::function<std::optional<ContextMutationReceipt>(const ContextSourceMutation&)> onReconcile;
  std::atomic<int> commits = 0;
  std::atomic<int> reconciles = 0;

  // From the read after `reads` further reads on, the manifest is `changed`.
  void changeAfter(int reads, PersonalContextSourceManifest changed) {
    std::lock_guard lock(mutex_);
    changeAfter_ = reads_ + reads;
    changed_ = std::move(changed);
  }

 private:
  OwnerID owner_;
  PersonalContextSourceManifest manifest_;
  mutable std::mutex mutex_;
  mutable int reads_ = 0;
  int changeAfter_ = 0;
  std::optional<PersonalContextSourceManifest> changed_;
};

inline PersonalContextSourceManifest manifestOf(std::string sourceID, PersonalContextTransport transport,
                                                ContextTrustZone zone = ContextTrustZone::localPersonal) {
  PersonalContextSourceManifest manifest;
  manifest.sourceID = sourceID;
  manifest.displayName = "Display " + sourceID;
  manifest.transport = transport;
  manifest.writeCapabilities = {ContextWriteCapability::upsertFacts, ContextWriteCapability::deleteRecords};
  manifest.trustZone = zone;
  manifest.supportsDelete = true;
  return manifest;
}

inline MemoryWriteGrant grantFor(std::string sourceID, bool remote) {
  MemoryWriteGrant grant;
  grant.grantID = "grant." + sourceID;
  grant.sourceID = std::move(sourceID);
  grant.namespaces = {"*"};
  grant.scopes = {MemoryScope::personal, MemoryScope::project, MemoryScope::company};
  grant.effects = {ContextMutationKind::upsert, ContextMutationKind::forget};
  grant.permitsRemoteWrite = remote;
  if (remote) grant.remoteWriteEffects = grant.effects;
  grant.revocationGeneration = 7;
  grant.enabled = true;
  return grant;
}

inline MemoryWriteRequest writeRequest(std::string content = "I take my tea with oat milk") {
  MemoryWriteRequest request;
  request.exactContent = std::move(content);
  request.namespaceName = "preferences";
  request.scope = MemoryScope::personal;
  request.sensitivity = MemorySensitivity::personal;
  request.retention = MemoryRetentionDisclosure{"Kept until you forget it."};
  request.originTurn = MemoryOriginTurn{"turn-1", 4, "conversation-1"};
  return request;
}

inline MemoryForgetRequest forgetRequest(std::string sourceID, std::string recordID) {
  MemoryForgetRequest request;
  request.sourceID = std::move(sourceID);
  request.namespaceName = "preferences";
  request.exactRecordID = std::move(recordID);
  request.exactContent = "forget what I said about tea";
  request.retention = MemoryRetentionDisclosure{"Kept until you forget it."};
  request.originTurn = MemoryOriginTurn{"turn-2", 5, std::nullopt};
  return request;
}

// A real encrypted store in a temporary home, the local source and one MCP-like source, grants the test may
// change, and a coordinator over them on a manual clock.
struct CoordinatorFixture {
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  ManualClock clock{kNow};
  SecureLocalStore store{location.url, keys, clock};
  std::shared_ptr<ScriptedSource> local =
      std::make_shared<ScriptedSource>(manifestOf("local-personal", PersonalContextTransport::localEncrypted));
  std::shared_ptr<ScriptedSource> remote =
      std::make_shared<ScriptedSource>(manifestOf("mcp.notes", PersonalContextTransport::stdio));
  std::mutex grantsMutex;
  std::map<std::string, MemoryWriteGrant> grants{{"local-personal", grantFor("local-personal", false)},
                                                 {"mcp.notes", grantFor("mcp.notes", true)}};
  std::shared_ptr<ContextTombstoneIndex> tombstones = std::make_shared<ContextTombstoneIndex>();
  MemoryWriteCoordinator coordinator{kOwner, store, {local, remote}, tombstones,
                                     [this] {
                                       std::lock_guard lock(grantsMutex);
                                       return grants;
                                     },
                                     [this] { return clock.wallNow(); }};

  // A pending write of `content` to `sourceID`, open for review for ten minutes, as stored.
  MemoryProposalSnapshot propose(const std::string& sourceID, std::string content = "I take my tea with oat milk") {
    MemoryWriteRequest request = writeRequest(std::move(content));
    request.destinationSourceID = sourceID;
    return coordinator.loadProposal(coordinator.proposeWrite(request, 600).proposalID);
  }
  MemoryProposalSnapshot proposeForget(const std::string& sourceID, std::string recordID) {
    return coordinator.loadProposal(coordinator.proposeForget(forgetRequest(sourceID, std::move(recordID)), 600).proposalID);
  }
  MemoryProposalSnapshot reload(const MemoryProposalSnapshot& proposal) {
    return coordinator.loadProposal(proposal.record.id);
  }
  MemoryCardState stateOf(const MemoryProposalSnapshot& proposal) { return reload(proposal).metadata.state; }
  void advance(double seconds) { clock.setWall(clock.wallNow().adding(seconds)); }
};

// The error a call throws, as its code and sentence; "accepted" when it throws nothing. Store errors show as
// "store:" and their sentence, anything else as "other:" and its text.
inline std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "accepted";
  } catch (const ContextSourceError& error) {
    return std::to_string(static_cast<int>(error.code())) + ":" + error.message();
  } catch (const LocalStoreFailure& error) {
    return "store:" + error.message();
  } catch (const std::exception& error) {
    return std::string("other:") + error.what();
  }
}
inline std::string refusalOf(ContextSourceErrorCode code) {
  return outcomeOf([code] { throw ContextSourceError(code); });
}

// Runs a task of the coordinator to its end on a thread of its own (a bound only against a hang) and hands back
// its value, or throws its error.
template <class T>
T resultOf(Task<T> task) {
  static SerialQueue executor("memory-test-tasks");
  auto outcome = testing::runAndWait(executor, std::move(task));
  if (!outcome) throw std::runtime_error("the task did not finish");
  if (!outcome->hasValue()) std::rethrow_exception(outcome->error());
  return std::move(*outcome).value();
}

// "committed <record id>" or "ticket <state>", or the error as `outcomeOf` shows it.
inline std::string saveResult(Task<MemorySaveOutcome> task) {
  std::string shown;
  const std::string error = outcomeOf([&] {
    const MemorySaveOutcome outcome = resultOf(std::move(task));
    if (const auto* receipt = std::get_if<MemoryCommitReceipt>(&outcome)) {
      shown = "committed " + receipt->sourceReceipt.recordID;
    } else {
      shown = "ticket " + std::string(rawValue(std::get<MemoryReconciliationTicket>(outcome).state));
    }
  });
  return error == "accepted" ? shown : error;
}

// A receipt a destination could give for `proposal`: its source, key and `recordID`.
inline ContextMutationReceipt receiptFor(const MemoryProposalSnapshot& proposal, std::string recordID,
                                         std::optional<std::string> citation = "cite:1",
                                         std::optional<std::string> revision = "r1") {
  return ContextMutationReceipt{proposal.metadata.targetSourceID, proposal.metadata.proposalID, std::move(recordID),
                                std::move(citation), std::move(revision), kNow};
}

}  // namespace roridud::memory_test
