/*
 * Keeps launch epochs behind one mutex and lends that locked mutex out as a lease. A lease shares
 * ownership of its authority, so the mutex outlives it.
 */
#include "mcp/policy/MCPStdioLaunchRevocationAuthority.hpp"

#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"

namespace roridud {

std::shared_ptr<MCPStdioLaunchRevocationAuthority> MCPStdioLaunchRevocationAuthority::make(
    const std::vector<std::string>& connectionIDs) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // `acquireLaunchLease` calls shared_from_this.
  std::shared_ptr<MCPStdioLaunchRevocationAuthority> authority(new MCPStdioLaunchRevocationAuthority());
  // A repeated ID keeps its first entry.
  for (const auto& connectionID : connectionIDs) authority->epochs_.emplace(connectionID, 1);
  return authority;
}

std::unique_ptr<MCPStdioLaunchRevocationLease> MCPStdioLaunchRevocationAuthority::acquireLaunchLease(
    const std::string& connectionID, std::uint64_t expectedEpoch) {
  std::unique_lock lock(mutex_);
  const auto epoch = epochs_.find(connectionID);
  if (disabled_ || epoch == epochs_.end() || epoch->second != expectedEpoch) {
    throw MCPStdioLaunchIdentityFailure(MCPStdioLaunchIdentityError::admissionExpired);
  }
  // Until the lease exists, the unique_lock still owns the mutex, so a failed allocation unlocks
  // it.
  std::unique_ptr<MCPStdioLaunchRevocationLease> lease(new MCPStdioLaunchRevocationLease(shared_from_this()));
  // The lock passes to the lease, which unlocks it on release.
  lock.release();
  return lease;
}

std::optional<std::uint64_t> MCPStdioLaunchRevocationAuthority::epochForIssue(const std::string& connectionID) {
  std::lock_guard lock(mutex_);
  const auto epoch = epochs_.find(connectionID);
  if (disabled_ || epoch == epochs_.end()) return std::nullopt;
  return epoch->second;
}

void MCPStdioLaunchRevocationAuthority::disable() {
  std::lock_guard lock(mutex_);
  disabled_ = true;
  epochs_.clear();
}

void MCPStdioLaunchRevocationLease::release() {
  if (!authority_) return;
  // Unlock first: the reset may destroy the authority, and its mutex must not be locked then.
  authority_->mutex_.unlock();
  authority_.reset();
}

}  // namespace roridud
