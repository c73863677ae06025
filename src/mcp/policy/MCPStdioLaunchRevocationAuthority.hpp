#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace roridud {

class MCPStdioLaunchRevocationLease;

// One per connection manager: the launch epoch of each of its stdio connections (all start at 1). Every launch
// admission captures its connection's epoch when it is issued and must find it unchanged when the launch
// begins; the manager's destruction disables the authority, which ends every admission it issued. A launch
// holds the authority's lock through a lease while one child is prepared, started and verified, so launches of
// one manager run one at a time, and issuing and the manager's destruction wait for it.
// Threading: `mutex_` (plain, never recursive) guards `epochs_` and `disabled_`. The thread that holds a lease
// must not acquire another lease or issue an admission of the same authority: it would wait for itself.
class MCPStdioLaunchRevocationAuthority : public std::enable_shared_from_this<MCPStdioLaunchRevocationAuthority> {
 public:
  [[nodiscard]] static std::shared_ptr<MCPStdioLaunchRevocationAuthority> make(
      const std::vector<std::string>& connectionIDs);

  // A lease holding the lock, when the authority is enabled and the connection's epoch is `expectedEpoch`;
  // otherwise throws MCPStdioLaunchIdentityFailure(admissionExpired) with the lock released.
  [[nodiscard]] std::unique_ptr<MCPStdioLaunchRevocationLease> acquireLaunchLease(const std::string& connectionID,
                                                                                 std::uint64_t expectedEpoch);
  // The epoch an admission of `connectionID` would capture now: nothing when disabled or not a stdio connection.
  [[nodiscard]] std::optional<std::uint64_t> epochForIssue(const std::string& connectionID);
  // For good: no epochs remain. Waits for a lease in flight.
  void disable();

 private:
  friend class MCPStdioLaunchRevocationLease;
  MCPStdioLaunchRevocationAuthority() = default;

  std::mutex mutex_;
  std::map<std::string, std::uint64_t> epochs_;
  bool disabled_ = false;
};

// The authority's lock, held from acquisition until release (or destruction), on the thread that acquired it.
// Threading: one owner thread.
class MCPStdioLaunchRevocationLease {
 public:
  ~MCPStdioLaunchRevocationLease() { release(); }
  MCPStdioLaunchRevocationLease(const MCPStdioLaunchRevocationLease&) = delete;
  MCPStdioLaunchRevocationLease& operator=(const MCPStdioLaunchRevocationLease&) = delete;

  // Releases the lock if still held; again does nothing.
  void release();
  [[nodiscard]] bool held() const { return authority_ != nullptr; }

 private:
  friend class MCPStdioLaunchRevocationAuthority;
  explicit MCPStdioLaunchRevocationLease(std::shared_ptr<MCPStdioLaunchRevocationAuthority> authority)
      : authority_(std::move(authority)) {}

  std::shared_ptr<MCPStdioLaunchRevocationAuthority> authority_;
};

}  // namespace roridud
