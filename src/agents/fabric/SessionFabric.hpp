#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agents/fabric/SessionBindingSelector.hpp"
#include "agents/fabric/SessionFabricError.hpp"
#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderSessionDescriptor.hpp"
#include "agents/model/SessionBinding.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "base/Date.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// The process's one registry of agent providers and of the session bindings they expose. For every dispatch it
// answers, under one lock, which exact binding and which provider object are meant and whether that pairing is
// still current, healthy and usable on this device. It never talks to a child process itself.
//
// Bindings are only added or overwritten, never removed: an old binding is refused by its age. Every register
// and ingest issues the next registry revision; `prepare` pins the binding's and the provider's revisions before
// it asks the provider for its health (without the lock) and proves them unchanged afterwards, so nothing is
// dispatched to a pairing that changed after it was checked.
//
// Threading: any thread; `lock_` guards every field and is never held across a call into a provider (`create`,
// `health`, `close`), nor while an authorization's own lock is taken. `now` and the directory validator run
// under it. Replaced providers, and every provider left at destruction, that adopt
// `SessionProviderLifecycleClosable` are closed after the lock is released.
class SessionFabric {
 public:
  using NowFunction = std::function<Date()>;
  using DirectoryValidator = std::function<bool(const std::string& path)>;

  // What a dispatch goes to: the binding as it stands now and the provider object that serves it.
  struct Prepared {
    SessionBinding binding;
    std::shared_ptr<SessionProvider> provider;
  };

  // The runtime environment's values: bindings observed at most 30 seconds ago, the system clock, and a path
  // that exists and is a directory.
  static constexpr double defaultMaximumBindingAge = 30.0;
  [[nodiscard]] static Date systemNow();
  [[nodiscard]] static bool isExistingDirectory(const std::string& path);

  SessionFabric(double maximumBindingAge, NowFunction now, DirectoryValidator directoryValidator);
  ~SessionFabric();
  SessionFabric(const SessionFabric&) = delete;
  SessionFabric& operator=(const SessionFabric&) = delete;

  // Stores the provider under its `providerID`; a different object it replaces is closed when it adopts
  // `SessionProviderLifecycleClosable`. Registering the same object again only issues a new revision.
  void registerProvider(std::shared_ptr<SessionProvider> provider);

  // The binding of an observed session, with a fresh `observedAt`, stored over any earlier one with its id.
  // Throws providerNotRegistered.
  SessionBinding ingest(const ProviderSessionDescriptor& descriptor);

  // Asks the profile's provider for a new session of the project under `effectAuthorization` (bound here to
  // createThenDispatch) and ingests what it returns. `cancellation` stands for the calling task: a cancelled
  // token throws the kit's cancellation before the authorization is bound and before the provider is asked.
  Task<SessionBinding> create(SessionProjectReference project, SessionProfile profile,
                              std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                              CancellationToken cancellation = {});

  // The one binding the selector names, valid, with the provider that serves it, proven unchanged across the
  // provider's health check. Fails with a SessionFabricError; changes nothing.
  Task<Prepared> prepare(SessionBindingSelector selector);

  // The revision after `revision`: one more, and 1 after the largest 64-bit value, so that 0 always means none.
  [[nodiscard]] static std::uint64_t revisionAfter(std::uint64_t revision) noexcept;

 private:
  struct Pinned;

  std::uint64_t issueRevisionLocked();
  SessionBinding ingestLocked(const ProviderSessionDescriptor& descriptor);
  SessionBinding resolveLocked(const SessionBindingSelector& selector) const;
  void validateBindingLocked(const SessionBinding& binding) const;
  std::shared_ptr<SessionProvider> requireProviderLocked(const std::string& providerID, std::uint16_t capability,
                                                         const std::string& capabilityName) const;
  Pinned pinForDispatch(const SessionBindingSelector& selector);
  Prepared confirmPinned(const SessionBindingSelector& selector, const Pinned& pinned,
                         const SessionProviderHealth& health);
  std::shared_ptr<SessionProvider> requireProviderForCreate(const std::string& providerID);

  const double maximumBindingAge_;
  const NowFunction now_;
  const DirectoryValidator directoryValidator_;

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<SessionProvider>> providers_;
  std::unordered_map<SessionBindingID, SessionBinding> bindings_;
  std::uint64_t nextRegistryRevision_ = 0;
  std::map<std::string, std::uint64_t> providerRevisions_;
  std::unordered_map<SessionBindingID, std::uint64_t> bindingRevisions_;
};

}  // namespace roridud
