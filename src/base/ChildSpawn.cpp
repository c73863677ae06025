#include "base/ChildSpawn.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace roridud {

ChildSpawn::ChildSpawn() {
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    throw std::system_error(error, std::generic_category());
  }
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::system_error(error, std::generic_category());
  }
}

ChildSpawn::~ChildSpawn() {
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

int ChildSpawn::spawn(pid_t& pid, const char* path, char* const argv[], char* const envp[], int highestKept,
                      bool searchPath) {
  short flags = 0;
  if (const int error = posix_spawnattr_getflags(&attributes, &flags); error != 0) return error;
  sigset_t noSignals;
  sigset_t everySignal;
  sigemptyset(&noSignals);
  sigfillset(&everySignal);
  for (const int error : {posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                                                          POSIX_SPAWN_SETSIGDEF)),
                          posix_spawnattr_setsigmask(&attributes, &noSignals),
                          posix_spawnattr_setsigdefault(&attributes, &everySignal),
                          posix_spawn_file_actions_addclosefrom_np(&actions, highestKept + 1)}) {
    if (error != 0) return error;
  }
  static std::mutex spawning;
  const std::lock_guard guard(spawning);
  const mode_t previous = ::umask(077);
  const int spawned = searchPath ? posix_spawnp(&pid, path, &actions, &attributes, argv, envp)
                                 : posix_spawn(&pid, path, &actions, &attributes, argv, envp);
  ::umask(previous);
  return spawned;
}

}  // namespace roridud
