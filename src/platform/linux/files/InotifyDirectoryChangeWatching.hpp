#pragma once

#include "platform/DirectoryChangeWatching.hpp"

namespace roridud {

// inotify on the directory a descriptor holds (added through /proc/self/fd, so the watch follows the inode that
// was opened and checked, never a path someone else may swap). One reader thread per watch waits on the inotify
// descriptor and an event descriptor; a burst of events is posted as one `onChange`, and no second post is made
// while one is still pending.
// Threading: the watch's destructor wakes and joins the reader; after it returns no `onChange` runs.
class InotifyDirectoryChangeWatching final : public DirectoryChangeWatching {
 public:
  [[nodiscard]] std::unique_ptr<DirectoryChangeWatch> watch(int directoryDescriptor, Executor& executor,
                                                            std::function<void()> onChange) override;
};

}  // namespace roridud
