#include "agents/process/ProviderProcessContainment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/UniqueDescriptor.hpp"
#include "base/async/SystemClock.hpp"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace roridud {

namespace {

using Observation = ProviderProcessContainment::Observation;

constexpr std::size_t kGroupListingLimit = 4096;
constexpr std::chrono::milliseconds kExitCheckInterval{10};
constexpr double kLongestExitWait = 10.0;

// The pidfd that stands for a process's exact identity: opened for its pid and proven, after opening, to name a
// process with the lease's birth identity. Signals sent through it can never reach a later owner of the pid.
using ExactReference = std::shared_ptr<const UniqueDescriptor>;

struct BirthLease {
  ProviderProcessBirthIdentity identity;
  ExactReference reference;
  std::weak_ptr<ChildProcess> owner;
};

struct RetiredProcessTombstone {
  std::weak_ptr<ChildProcess> process;
  pid_t pid = 0;
};

struct ContainmentState {
  std::mutex leaseLock;
  std::unordered_map<const ChildProcess*, BirthLease> leases;
  std::unordered_map<const ChildProcess*, RetiredProcessTombstone> retired;
};

// Never destroyed: a stop ladder on a detached thread may still be recording a retirement while the program exits.
ContainmentState& state() {
  static auto* const shared = new ContainmentState;
  return *shared;
}

std::chrono::nanoseconds uptime() { return SystemClock::shared().uptime(); }

std::string readSmallFile(int directory, const char* name) {
  const UniqueDescriptor file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  std::string content;
  char chunk[4096];
  while (content.size() < 65536) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    content.append(chunk, static_cast<std::size_t>(count));
  }
  return content;
}

template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

int stateNumber(char state) {
  switch (state) {
    case 'T':
      return ProviderProcessContainment::stoppedState;
    case 'Z':
    case 'X':
      return ProviderProcessContainment::zombieState;
    case 'R':
      return 2;
    default:
      return 3;  // sleeping, waiting on a disk, idle or traced: alive and able to act
  }
}

struct StatRecord {
  pid_t pid = 0;
  int state = 0;
  pid_t processGroupID = 0;
  std::uint64_t startTicks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty tpgid flags ... starttime ..."; the name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
std::optional<StatRecord> parseStat(std::string_view stat) {
  const std::size_t nameEnd = stat.rfind(')');
  const std::size_t space = stat.find(' ');
  if (nameEnd == std::string_view::npos || space == std::string_view::npos || nameEnd + 2 >= stat.size()) {
    return std::nullopt;
  }
  StatRecord record;
  if (!parseNumber(stat.substr(0, space), record.pid)) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(nameEnd + 2);
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // fields[0] is the state, [2] the process group, [19] the start time in clock ticks since boot.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  record.state = stateNumber(fields[0][0]);
  if (!parseNumber(fields[2], record.processGroupID) || !parseNumber(fields[19], record.startTicks)) {
    return std::nullopt;
  }
  return record;
}

// The real user id from /proc/<pid>/status ("Uid:\treal\teffective\t...").
std::optional<std::uint32_t> parseRealUid(std::string_view status) {
  const std::size_t line = status.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(line + 5);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  const std::size_t end = rest.find_first_of(" \t\n");
  std::uint32_t uid = 0;
  if (!parseNumber(rest.substr(0, end), uid)) return std::nullopt;
  return uid;
}

bool sameBirth(const ProviderProcessBirthIdentity& a, const ProviderProcessBirthIdentity& b) {
  return a.processGroupID == b.processGroupID && a.uid == b.uid && a.startSeconds == b.startSeconds &&
         a.startMicroseconds == b.startMicroseconds;
}

std::optional<ExactReference> exactReference(pid_t pid, const ProviderProcessBirthIdentity& identity) {
  auto pidfd = std::make_shared<UniqueDescriptor>(::pidfd_open(pid, 0));
  if (!pidfd->valid()) return std::nullopt;
  // Opened first, observed after: a matching observation proves the pidfd names the process of that birth.
  if (ProviderProcessContainment::currentBirthIdentity(pid) != identity) return std::nullopt;
  return ExactReference(std::move(pidfd));
}

// A pidfd turns readable once its process has ended, whoever holds the pid now.
bool endedByReference(const ExactReference& reference) {
  pollfd ready{.fd = reference->get(), .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

std::optional<BirthLease> registerLease(const std::shared_ptr<ChildProcess>& process) {
  const pid_t pid = process->pid();
  if (pid <= 1) return std::nullopt;
  const auto first = ProviderProcessContainment::currentBirthIdentity(pid);
  if (!first || first->uid != ::getuid()) return std::nullopt;
  if (ProviderProcessContainment::currentBirthIdentity(pid) != first) return std::nullopt;
  BirthLease lease{*first, exactReference(pid, *first).value_or(nullptr), process};
  ContainmentState& shared = state();
  const std::lock_guard guard(shared.leaseLock);
  std::erase_if(shared.retired, [](const auto& entry) { return entry.second.process.expired(); });
  std::erase_if(shared.leases, [](const auto& entry) { return entry.second.owner.expired(); });
  shared.retired.erase(process.get());
  shared.leases.insert_or_assign(process.get(), lease);
  return lease;
}

// The lease of this very handle object; a lease left by a freed handle at the same address is dropped.
std::optional<BirthLease> leaseFor(const std::shared_ptr<ChildProcess>& process) {
  ContainmentState& shared = state();
  const std::lock_guard guard(shared.leaseLock);
  const auto found = shared.leases.find(process.get());
  if (found == shared.leases.end()) return std::nullopt;
  if (found->second.owner.lock() != process) {
    shared.leases.erase(found);
    return std::nullopt;
  }
  return found->second;
}

bool hasRetiredTombstone(const std::shared_ptr<ChildProcess>& process) {
  ContainmentState& shared = state();
  const std::lock_guard guard(shared.leaseLock);
  const auto found = shared.retired.find(process.get());
  if (found == shared.retired.end()) return false;
  if (found->second.process.lock() == process && found->second.pid == process->pid()) return true;
  shared.retired.erase(found);
  return false;
}

void removeLease(const std::shared_ptr<ChildProcess>& process, const ProviderProcessBirthIdentity& identity) {
  ContainmentState& shared = state();
  const std::lock_guard guard(shared.leaseLock);
  const auto found = shared.leases.find(process.get());
  if (found == shared.leases.end() || found->second.identity != identity) return;
  shared.leases.erase(found);
  shared.retired.insert_or_assign(process.get(), RetiredProcessTombstone{process, identity.pid});
}

// A process whose main thread has ended reads as a zombie in /proc while its other threads still run; they are
// listed under its task folder until they end.
bool hasOtherThreads(int procDirectory, const char* pid) {
  const UniqueDescriptor tasks(::openat(procDirectory, (std::string(pid) + "/task").c_str(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks.valid()) return false;  // reaped meanwhile
  DIR* listing = ::fdopendir(::dup(tasks.get()));
  if (listing == nullptr) return true;
  std::size_t threads = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  ::closedir(listing);
  return threads > 1;
}

// The pidfd turns readable only once the whole process has ended, every thread of it: a main thread that ended
// alone leaves a zombie in /proc whose process still acts.
bool endedWhole(const BirthLease& lease, const std::shared_ptr<ChildProcess>& process) {
  if (lease.reference) return endedByReference(lease.reference);
  pollfd ready{.fd = process->pidfd(), .events = POLLIN, .revents = 0};
  return !process->isRunning() || (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0);
}

// A child that has no lease (refused at registration: another user's, say) is answered through its handle's
// own pidfd, exact while the handle has not reaped it: live until it has ended whole, then until the group it
// led is empty. One that leads no group of its own, or was reaped before its group was seen, may have left
// members anywhere and stays live.
bool liveWithoutLease(const std::shared_ptr<ChildProcess>& process) {
  const pid_t pid = process->pid();
  if (pid <= 1 || !process->isRunning()) return true;
  pollfd ready{.fd = process->pidfd(), .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return true;
  const auto observation = ProviderProcessContainment::currentProcessObservation(pid);
  if (!observation || !process->isRunning() || observation->identity.processGroupID != pid) return true;
  return ProviderProcessContainment::groupHasExecutableMembers(pid);
}

bool leadsEmptyGroup(const ProviderProcessBirthIdentity& identity) {
  return identity.pid == identity.processGroupID &&
         !ProviderProcessContainment::groupHasExecutableMembers(identity.processGroupID);
}

}  // namespace

std::optional<Observation> ProviderProcessContainment::currentProcessObservation(pid_t pid) {
  if (pid <= 1) return std::nullopt;
  // Both files are read through one handle on the process's /proc directory, which stops answering once that
  // process is gone: they cannot describe two processes that held the pid one after the other.
  const std::string directory = "/proc/" + std::to_string(pid);
  const UniqueDescriptor process(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process.valid()) return std::nullopt;
  const auto stat = parseStat(readSmallFile(process.get(), "stat"));
  const auto uid = parseRealUid(readSmallFile(process.get(), "status"));
  if (!stat || !uid || stat->pid != pid || stat->processGroupID == 0) return std::nullopt;
  static const long ticksPerSecond = std::max(::sysconf(_SC_CLK_TCK), 1L);
  const auto hz = static_cast<std::uint64_t>(ticksPerSecond);
  return Observation{.identity = {.pid = pid,
                                  .processGroupID = stat->processGroupID,
                                  .uid = *uid,
                                  .startSeconds = stat->startTicks / hz,
                                  .startMicroseconds = (stat->startTicks % hz) * 1'000'000 / hz},
                     .state = stat->state};
}

std::optional<ProviderProcessBirthIdentity> ProviderProcessContainment::currentBirthIdentity(pid_t pid) {
  const auto observation = currentProcessObservation(pid);
  if (!observation) return std::nullopt;
  return observation->identity;
}

bool ProviderProcessContainment::groupHasExecutableMembers(pid_t processGroupID) {
  if (processGroupID <= 1) return true;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return true;
  std::size_t members = 0;
  bool executable = false;
  while (const dirent* entry = ::readdir(processes)) {
    pid_t pid = 0;
    if (!parseNumber(std::string_view(entry->d_name), pid)) continue;
    // An entry that can no longer be read is a process already reaped: it is in no group any more.
    const auto record = parseStat(readSmallFile(::dirfd(processes), (std::string(entry->d_name) + "/stat").c_str()));
    if (!record || record->processGroupID != processGroupID) continue;
    if (++members >= kGroupListingLimit) {
      executable = true;  // the listing may be cut
      break;
    }
    if (pid > 1 && (record->state != zombieState || hasOtherThreads(::dirfd(processes), entry->d_name))) {
      executable = true;
    }
  }
  ::closedir(processes);
  return executable;
}

bool ProviderProcessContainment::hasIsolatedProcessGroup(const std::shared_ptr<ChildProcess>& process) {
  const auto lease = registerLease(process);
  if (!lease || lease->identity.pid != lease->identity.processGroupID || !lease->reference) return false;
  const auto fresh = currentBirthIdentity(lease->identity.pid);
  return fresh && fresh->pid == lease->identity.pid && fresh->processGroupID == lease->identity.pid &&
         sameBirth(*fresh, lease->identity);
}

bool ProviderProcessContainment::hasLiveEffectTree(const std::shared_ptr<ChildProcess>& process) {
  if (hasRetiredTombstone(process)) return false;
  const auto lease = leaseFor(process);
  if (!lease || lease->identity.pid != process->pid()) return liveWithoutLease(process);
  // /proc's start time has a resolution of one clock tick, so a pid taken again within that tick looks like the
  // same birth. The registration's pidfd tells them apart: once the leader has ended, a live process at its pid
  // is a later owner, and the kernel gave the pid out again only because no member of the old group was left.
  // The pidfd is asked first: a leader that ends between the two looks was seen running before it ended, and
  // taking it for a later owner would declare its group gone while its members run.
  const bool leaderEnded = lease->reference && endedByReference(lease->reference);
  const auto observation = currentProcessObservation(lease->identity.pid);
  if (observation && (!sameBirth(observation->identity, lease->identity) ||
                      (leaderEnded && observation->state != zombieState))) {
    removeLease(process, lease->identity);
    return false;
  }
  if (observation && observation->state != zombieState) return true;
  if (observation && !leaderEnded && !endedWhole(*lease, process)) return true;
  if (!leadsEmptyGroup(lease->identity)) return true;
  removeLease(process, lease->identity);
  return false;
}

void ProviderProcessContainment::send(int signal, const std::shared_ptr<ChildProcess>& process) {
  if (!process->isRunning()) return;
  // The handle holds the child unreaped, so its pid and the id of the group it leads stay its own while the
  // signal goes out: the group is signalled by its id even when its leader has ended or cannot be stopped.
  const auto lease = leaseFor(process);
  bool leadsGroup = false;
  if (lease && lease->identity.pid == process->pid()) {
    leadsGroup = lease->identity.pid == lease->identity.processGroupID;
  } else {
    const auto observation = currentProcessObservation(process->pid());
    leadsGroup = observation && observation->identity.processGroupID == process->pid();
  }
  if (!process->signalWhileUnreaped(signal, leadsGroup)) return;
  // A member stopped by someone else acts on the signal only once continued.
  if (leadsGroup && signal != SIGKILL && signal != SIGSTOP) (void)process->signalWhileUnreaped(SIGCONT, true);
}

bool ProviderProcessContainment::waitForExit(const std::shared_ptr<ChildProcess>& process, double timeout) {
  const double seconds = std::isfinite(timeout) ? std::clamp(timeout, 0.0, kLongestExitWait) : 0.0;
  const auto deadline = uptime() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(seconds));
  while (true) {
    if (hasRetiredTombstone(process)) break;
    const auto lease = leaseFor(process);
    if (lease && lease->identity.pid == process->pid()) {
      const auto observation = currentProcessObservation(lease->identity.pid);
      if (observation) {
        if (!sameBirth(observation->identity, lease->identity) ||
            (observation->state == zombieState && endedWhole(*lease, process) && leadsEmptyGroup(lease->identity))) {
          removeLease(process, lease->identity);
          break;
        }
      } else if (leadsEmptyGroup(lease->identity)) {
        removeLease(process, lease->identity);
        break;
      }
    } else if (!liveWithoutLease(process)) {
      break;
    }
    if (uptime() >= deadline) break;
    std::this_thread::sleep_for(kExitCheckInterval);
  }
  return !hasLiveEffectTree(process);
}

bool ProviderProcessContainment::climbStopLadder(const std::shared_ptr<ChildProcess>& process,
                                                 std::span<const StopRung> rungs) {
  for (const StopRung& rung : rungs) {
    if (!hasLiveEffectTree(process)) return true;
    send(rung.signal, process);
    if (waitForExit(process, rung.waitSeconds)) return true;
  }
  return !hasLiveEffectTree(process);
}

}  // namespace roridud
