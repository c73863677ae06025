#include "agents/fabric/SessionFabric.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/provider/SessionProviderLifecycleClosable.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Text.hpp"
#include "base/async/SystemClock.hpp"

namespace roridud {

namespace {

constexpr std::uint16_t kCreateCapability = SessionProviderCapabilities::create;
constexpr std::uint16_t kDispatchCapability = SessionProviderCapabilities::dispatch;

// Provider ids are compared as text: canonically equivalent ids name the same provider.
std::string providerKey(const std::string& providerID) { return text::nfc(providerID); }

bool isUnhealthyStatus(const std::string& providerStatus) {
  static constexpr std::string_view unhealthy[] = {"stale", "unhealthy", "dead", "failed", "closed", "exited"};
  const std::string lowered = text::lowercased(providerStatus);
  return std::ranges::any_of(unhealthy, [&](std::string_view status) { return lowered == status; });
}

SessionProviderLifecycleClosable* closableOf(const std::shared_ptr<SessionProvider>& provider) {
  return dynamic_cast<SessionProviderLifecycleClosable*>(provider.get());
}

}  // namespace

struct SessionFabric::Pinned {
  SessionBinding binding;
  std::uint64_t bindingRevision = 0;
  std::uint64_t providerRevision = 0;
  std::shared_ptr<SessionProvider> provider;
};

Date SessionFabric::systemNow() { return SystemClock::shared().wallNow(); }

bool SessionFabric::isExistingDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

SessionFabric::SessionFabric(double maximumBindingAge, NowFunction now, DirectoryValidator directoryValidator)
    : maximumBindingAge_(maximumBindingAge), now_(std::move(now)), directoryValidator_(std::move(directoryValidator)) {}

SessionFabric::~SessionFabric() {
  std::vector<std::shared_ptr<SessionProvider>> closable;
  {
    const std::lock_guard guard(lock_);
    for (const auto& [id, provider] : providers_) {
      if (closableOf(provider) != nullptr) closable.push_back(provider);
    }
  }
  for (const auto& provider : closable) closableOf(provider)->close();
}

std::uint64_t SessionFabric::revisionAfter(std::uint64_t revision) noexcept {
  return revision == std::numeric_limits<std::uint64_t>::max() ? 1 : revision + 1;
}

std::uint64_t SessionFabric::issueRevisionLocked() {
  nextRegistryRevision_ = revisionAfter(nextRegistryRevision_);
  return nextRegistryRevision_;
}

void SessionFabric::registerProvider(std::shared_ptr<SessionProvider> provider) {
  const std::string key = providerKey(provider->providerID());
  std::shared_ptr<SessionProvider> replaced;
  {
    const std::lock_guard guard(lock_);
    auto& slot = providers_[key];
    replaced = std::exchange(slot, provider);
    providerRevisions_[key] = issueRevisionLocked();
  }
  if (replaced != nullptr && replaced != provider) {
    if (auto* closable = closableOf(replaced)) closable->close();
  }
}

SessionBinding SessionFabric::ingest(const ProviderSessionDescriptor& descriptor) {
  const std::lock_guard guard(lock_);
  return ingestLocked(descriptor);
}

SessionBinding SessionFabric::ingestLocked(const ProviderSessionDescriptor& descriptor) {
  const auto provider = providers_.find(providerKey(descriptor.providerID));
  if (provider == providers_.end()) throw SessionFabricError::providerNotRegistered(descriptor.providerID);
  SessionBinding binding{
      .id = SessionBindingID(descriptor.providerID, descriptor.providerSessionID, descriptor.deviceID),
      .providerID = descriptor.providerID,
      .providerSessionID = descriptor.providerSessionID,
      .deviceID = descriptor.deviceID,
      .cwd = descriptor.cwd,
      .projectTitle = descriptor.projectTitle,
      .providerStatus = descriptor.providerStatus,
      .capabilities = provider->second->capabilities(),
      .observedAt = now_(),
      .lastActivity = descriptor.lastActivity,
  };
  bindings_.insert_or_assign(binding.id, binding);
  bindingRevisions_.insert_or_assign(binding.id, issueRevisionLocked());
  return binding;
}

SessionBinding SessionFabric::resolveLocked(const SessionBindingSelector& selector) const {
  if (const auto* byID = std::get_if<SessionBindingSelector::Binding>(&selector.value)) {
    const auto found = bindings_.find(byID->id);
    if (found == bindings_.end()) throw SessionFabricError::bindingNotFound();
    return found->second;
  }
  std::vector<const SessionBinding*> matching;
  for (const auto& [id, binding] : bindings_) {
    if (selector.matches(binding)) matching.push_back(&binding);
  }
  if (matching.empty()) throw SessionFabricError::bindingNotFound();
  if (matching.size() == 1) return *matching.front();
  std::vector<SessionBindingID> ids;
  ids.reserve(matching.size());
  for (const SessionBinding* binding : matching) ids.push_back(binding->id);
  std::ranges::stable_sort(ids, [](const SessionBindingID& a, const SessionBindingID& b) {
    return a.rawValue() < b.rawValue();
  });
  throw SessionFabricError::ambiguous(std::move(ids));
}

void SessionFabric::validateBindingLocked(const SessionBinding& binding) const {
  const double age = now_().secondsSince(binding.observedAt);
  // Written so that an age that is not a number fails too.
  if (!(age <= maximumBindingAge_)) throw SessionFabricError::staleBinding(binding.id);
  if (isUnhealthyStatus(binding.providerStatus)) throw SessionFabricError::unhealthyBinding(binding.id);
  if (!directoryValidator_(binding.cwd)) throw SessionFabricError::invalidWorkingDirectory(binding.id);
}

std::shared_ptr<SessionProvider> SessionFabric::requireProviderLocked(const std::string& providerID,
                                                                      std::uint16_t capability,
                                                                      const std::string& capabilityName) const {
  const auto found = providers_.find(providerKey(providerID));
  if (found == providers_.end()) throw SessionFabricError::providerNotRegistered(providerID);
  if (!found->second->capabilities().contains(capability)) {
    throw SessionFabricError::providerCapabilityMissing(providerID, capabilityName);
  }
  return found->second;
}

std::shared_ptr<SessionProvider> SessionFabric::requireProviderForCreate(const std::string& providerID) {
  const std::lock_guard guard(lock_);
  return requireProviderLocked(providerID, kCreateCapability, "create");
}

Task<SessionBinding> SessionFabric::create(SessionProjectReference project, SessionProfile profile,
                                           std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                           CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  effectAuthorization->bind(ProviderEffectScope::createThenDispatch);
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  if (!project.devicePath.starts_with('/') || !directoryValidator_(project.devicePath)) {
    throw SessionFabricError::invalidProjectDirectory();
  }
  const std::shared_ptr<SessionProvider> provider = requireProviderForCreate(profile.providerID);
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();

  const ProviderSessionDescriptor descriptor = co_await provider->create(project, profile, effectAuthorization);
  if (!sameText(descriptor.providerID, profile.providerID) || !sameText(descriptor.deviceID, profile.deviceID) ||
      !sameText(descriptor.cwd, project.devicePath)) {
    throw SessionFabricError::providerIdentityMismatch();
  }
  co_return ingest(descriptor);
}

SessionFabric::Pinned SessionFabric::pinForDispatch(const SessionBindingSelector& selector) {
  const std::lock_guard guard(lock_);
  Pinned pinned;
  pinned.binding = resolveLocked(selector);
  validateBindingLocked(pinned.binding);
  pinned.provider = requireProviderLocked(pinned.binding.providerID, kDispatchCapability, "dispatch");
  const auto bindingRevision = bindingRevisions_.find(pinned.binding.id);
  pinned.bindingRevision = bindingRevision == bindingRevisions_.end() ? 0 : bindingRevision->second;
  const auto providerRevision = providerRevisions_.find(providerKey(pinned.binding.providerID));
  pinned.providerRevision = providerRevision == providerRevisions_.end() ? 0 : providerRevision->second;
  return pinned;
}

SessionFabric::Prepared SessionFabric::confirmPinned(const SessionBindingSelector& selector, const Pinned& pinned,
                                                     const SessionProviderHealth& health) {
  const std::lock_guard guard(lock_);
  SessionBinding binding = resolveLocked(selector);
  const auto bindingRevision = bindingRevisions_.find(binding.id);
  if (!(binding.id == pinned.binding.id) || bindingRevision == bindingRevisions_.end() ||
      bindingRevision->second != pinned.bindingRevision) {
    throw SessionFabricError::staleBinding(pinned.binding.id);
  }
  const std::string key = providerKey(binding.providerID);
  const auto providerRevision = providerRevisions_.find(key);
  const auto provider = providers_.find(key);
  if (!sameText(binding.providerID, pinned.binding.providerID) || providerRevision == providerRevisions_.end() ||
      providerRevision->second != pinned.providerRevision || provider == providers_.end() ||
      provider->second != pinned.provider) {
    throw SessionFabricError::providerIdentityMismatch();
  }
  if (!sameText(binding.cwd, pinned.binding.cwd)) throw SessionFabricError::invalidWorkingDirectory(binding.id);
  if (!sameText(binding.providerStatus, pinned.binding.providerStatus) || isUnhealthyStatus(binding.providerStatus) ||
      health.state != SessionProviderHealthState::healthy) {
    throw SessionFabricError::unhealthyBinding(binding.id);
  }
  validateBindingLocked(binding);
  return {std::move(binding), provider->second};
}

Task<SessionFabric::Prepared> SessionFabric::prepare(SessionBindingSelector selector) {
  const Pinned pinned = pinForDispatch(selector);
  const SessionProviderHealth health = co_await pinned.provider->health();
  co_return confirmPinned(selector, pinned, health);
}

}  // namespace roridud
