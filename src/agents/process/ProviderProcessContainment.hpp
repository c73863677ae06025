#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "agents/process/ChildProcess.hpp"

namespace roridud {

// The kernel's record of one process at its birth. Two identities are the same process only when all five
// fields are equal: a pid that was taken again has another start time.
struct ProviderProcessBirthIdentity {
  std::int32_t pid = 0;
  std::int32_t processGroupID = 0;  // never 0 in a valid identity
  std::uint32_t uid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;

  friend bool operator==(const ProviderProcessBirthIdentity&, const ProviderProcessBirthIdentity&) = default;
};

// Keeps provider child processes inside a boundary the system can prove. For every launched child it records a
// birth lease: the child's identity from /proc and a pidfd proven to name that very process. On the lease it
// answers whether the child leads a process group of its own, whether the child or anything still running in its
// group may act (a live effect tree: a child whose main thread ended while other threads run is live until its
// pidfd says the whole process ended), delivers a signal to exactly that child and to its whole group (by the
// group id, while the child's handle holds it unreaped, so the id cannot be taken again meanwhile, even when the
// leader has ended or cannot be stopped), never to a process that merely reuses its pid, and waits until the end
// of the child and its group is confirmed. A confirmed end retires the lease
// into a tombstone, after which the child is answered not live without asking the kernel.
//
// Every lookup that fails answers on the safe side: no lease, no signal, or live.
//
// Threading: any thread. One process-wide mutex guards the leases and tombstones and is never held during a
// /proc read, a signal or a sleep; decisions are taken on snapshots and applied only to a lease that still has
// the identity they were taken on. `waitForExit` blocks its caller for up to 10 seconds; `send` never waits.
class ProviderProcessContainment {
 public:
  // Process states read from /proc: the ones that matter here.
  static constexpr int stoppedState = 4;
  static constexpr int zombieState = 5;

  struct Observation {
    ProviderProcessBirthIdentity identity;
    int state = 0;
  };

  // One rung of a stop ladder: a signal, then a wait for the end.
  struct StopRung {
    int signal;
    double waitSeconds;
  };

  ProviderProcessContainment() = delete;

  // Registers the child's birth lease; true only when the child runs as this user, leads its own process group,
  // has an exact pidfd and reads the same identity on every check. A child refused here must be killed (`send`
  // SIGKILL, `waitForExit` 0.5 s) and never used; without a lease it is signalled and answered through its
  // handle's pidfd, and its group through the unreaped leader (another user's child ends so when this process may
  // signal it, as root may).
  [[nodiscard]] static bool hasIsolatedProcessGroup(const std::shared_ptr<ChildProcess>& process);
  // Whether the child, or any member of its group that is not a zombie, may still act.
  [[nodiscard]] static bool hasLiveEffectTree(const std::shared_ptr<ChildProcess>& process);
  // Delivers `signal` exactly or not at all, to the child and, when it leads its group, to every member; nothing
  // to a handle that has reaped its child.
  static void send(int signal, const std::shared_ptr<ChildProcess>& process);
  // True when the end of the child and its group is confirmed within `timeout` seconds (0 to 10; NaN and
  // infinities count as 0).
  [[nodiscard]] static bool waitForExit(const std::shared_ptr<ChildProcess>& process, double timeout);

  // Climbs the rungs in order: skipped when nothing is live, otherwise a signal and a wait, stopping at the first
  // confirmed end. True when nothing may remain afterwards.
  static bool climbStopLadder(const std::shared_ptr<ChildProcess>& process, std::span<const StopRung> rungs);

  // The identity and state /proc gives for `pid` now; nothing for a pid of 1 or less, a process that is gone, or
  // a record that cannot be read whole.
  [[nodiscard]] static std::optional<Observation> currentProcessObservation(pid_t pid);
  [[nodiscard]] static std::optional<ProviderProcessBirthIdentity> currentBirthIdentity(pid_t pid);
  // Whether the group has a member that is not a zombie; yes whenever it cannot be sure.
  [[nodiscard]] static bool groupHasExecutableMembers(pid_t processGroupID);
};

}  // namespace roridud
