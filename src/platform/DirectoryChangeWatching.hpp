#pragma once

#include <functional>
#include <memory>

namespace roridud {

class Executor;

// A watch on one directory; dropping it ends the watch, after which its callback never runs again.
class DirectoryChangeWatch {
 public:
  virtual ~DirectoryChangeWatch() = default;
};

// Tells an owner that the entries of a directory changed (created, written, renamed, removed, attributes).
// Changes close together may be reported once; the owner looks at the directory itself to learn what changed.
// Threading: `watch` from any thread; `onChange` runs on the executor given, which outlives the watch.
class DirectoryChangeWatching {
 public:
  virtual ~DirectoryChangeWatching() = default;
  // Watches the directory open at `directoryDescriptor` (borrowed, not closed): the directory itself, whatever
  // path later names it. Nothing when the watch cannot be made.
  [[nodiscard]] virtual std::unique_ptr<DirectoryChangeWatch> watch(int directoryDescriptor, Executor& executor,
                                                                    std::function<void()> onChange) = 0;
};

}  // namespace roridud
