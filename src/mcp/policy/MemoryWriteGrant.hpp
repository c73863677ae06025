#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "context/ContextMutation.hpp"
#include "mcp/policy/MCPVocabulary.hpp"

namespace roridud {

class MemoryWriteEffectAuthorization;
class MemoryReconcileAuthorization;

// What the memory write coordinator may write to one source: the grant's namespaces, scopes and effects, and
// the issuers of the one-shot authorizations each write, delete or reconcile needs. A grant is a snapshot and
// proves nothing by itself: every effect goes through an issuer, which checks everything again. Issuers are
// empty for a destination that needs none.
// Threading: a plain value; the issuers may be called from any thread.
struct MemoryWriteGrant {
  std::string grantID;
  std::string sourceID;
  std::set<std::string> namespaces;
  std::set<MemoryScope> scopes;
  std::set<ContextMutationKind> effects;
  bool permitsRemoteWrite = false;
  std::set<ContextMutationKind> remoteWriteEffects;
  std::uint64_t revocationGeneration = 0;
  bool enabled = false;
  std::function<std::shared_ptr<MemoryWriteEffectAuthorization>(const ContextSourceMutation&)>
      effectAuthorizationIssuer;
  std::function<std::shared_ptr<MemoryReconcileAuthorization>(const ContextSourceMutation&)>
      reconcileAuthorizationIssuer;
};

}  // namespace roridud
