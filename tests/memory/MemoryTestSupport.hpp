#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace roridud::memory_test {

inline const OwnerID kOwner{"owner-1"};
inline constexpr Date kNow = Date::fromSinceReference(787'000'000.25);

// A source whose manifest a test may change between reads (`afterReads` reads, then `changed`). It is never
// asked to retrieve or commit here.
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
  Task<ContextMutationReceipt> commit(ContextSourceMutation) override { throw std::logic_error("not asked here"); }
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation) override {
    throw std::logic_error("not asked here");
  }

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
};

}  // namespace roridud::memory_test
