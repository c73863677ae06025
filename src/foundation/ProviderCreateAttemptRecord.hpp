#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/ProviderCreateAttemptState.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One attempt to create a provider session, written before the provider is asked and at every step after, so
// that the store shows whether a provider session may exist that no task uses and what is left to clean up.
// The steps below return the next record; writing it is the caller's.
struct ProviderCreateAttemptRecord {
  static constexpr std::string_view storeTable = "ProviderCreateAttempt";

  StableRuntimeID<ProviderCreateAttemptIDScope> id;
  OwnerID ownerID;
  std::uint64_t logicalGeneration = 0;
  std::string providerID;
  std::string projectID;
  std::string projectPath;
  std::optional<std::string> providerSessionID;
  ProviderCreateAttemptState state = ProviderCreateAttemptState::prepared;
  ProviderCreateCleanupDisposition cleanupDisposition = ProviderCreateCleanupDisposition::notRequired;
  Date createdAt;
  Date updatedAt;

  // The attempt as written before the provider is asked: prepared, nothing to clean up.
  [[nodiscard]] static ProviderCreateAttemptRecord prepared(StableRuntimeID<ProviderCreateAttemptIDScope> id,
                                                            OwnerID owner,
                                                            const ProviderEffectAuthorization& authorization,
                                                            const SessionProfile& profile,
                                                            const SessionProjectReference& project, Date now);
  // The provider created the session: created while the authorization is still active; otherwise abandoned,
  // since the session exists and no provider can delete it.
  [[nodiscard]] ProviderCreateAttemptRecord afterSessionCreated(std::string createdProviderSessionID,
                                                                const ProviderEffectAuthorization& authorization,
                                                                Date now) const;
  // Creation failed: uncertain once the create effect was entered (a session may exist); before it,
  // cancelled when the authorization is no longer active, else failed.
  [[nodiscard]] ProviderCreateAttemptRecord afterCreationFailed(const ProviderEffectAuthorization& authorization,
                                                                Date now) const;
  // The first prompt was dispatched into the new session.
  [[nodiscard]] ProviderCreateAttemptRecord afterDispatchScheduled(Date now) const;
  // The operation failed after the session was created; an attempt already abandoned is returned unchanged.
  [[nodiscard]] ProviderCreateAttemptRecord abandonedAfterCreation(Date now) const;

  [[nodiscard]] json::Value toJson() const;
  // No cross-field check: a state and a disposition that never go together still decode.
  [[nodiscard]] static ProviderCreateAttemptRecord fromJson(const json::Value& value);

  friend bool operator==(const ProviderCreateAttemptRecord& a, const ProviderCreateAttemptRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.logicalGeneration == b.logicalGeneration &&
           sameText(a.providerID, b.providerID) && sameText(a.projectID, b.projectID) &&
           sameText(a.projectPath, b.projectPath) && sameText(a.providerSessionID, b.providerSessionID) &&
           a.state == b.state && a.cleanupDisposition == b.cleanupDisposition && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
