#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace roridud {

// The one way this program starts a child: posix_spawn from attributes and file actions its caller filled, plus
// what every child gets whoever starts it. Its umask is 077 (what a child writes is the user's: a coding agent
// keeps the screen text it was sent in its session files, an opener's editor its backups), its signal mask empty
// and every signal at its default (the program ignores SIGPIPE and may block signals on the spawning thread), and
// it holds no descriptor above `highestKept` (Asio and libpulse open their sockets without close-on-exec, and a
// child holding a copy keeps the program's connection open after the program closed it).
//
// Threading: any thread. posix_spawn has no umask of its own and the child takes the parent's, so the
// parent's is narrowed for the instant of the spawn under one lock for the whole process; a file another thread
// makes meanwhile only comes out stricter than it asked.
class ChildSpawn {
 public:
  // Throws std::system_error when the attributes or file actions cannot be made.
  ChildSpawn();
  ~ChildSpawn();
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;

  // Filled by the caller before `spawn`: the descriptors the child gets, its folder, its process group.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  // Starts `path` (looked up through PATH when `searchPath` and it names no folder) with `argv` and `envp`;
  // 0 and the child's id in `pid`, or the error number.
  [[nodiscard]] int spawn(pid_t& pid, const char* path, char* const argv[], char* const envp[], int highestKept,
                          bool searchPath = false);
};

}  // namespace roridud
