#include "base/SystemCalls.hpp"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace roridud {
namespace {

int realOpenat(int directory, const char* name, int flags, mode_t mode) { return ::openat(directory, name, flags, mode); }
int realOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int realSetLock(int descriptor, int command, struct flock* lock) { return ::fcntl(descriptor, command, lock); }

const SystemCalls kReal{
    realOpenat, ::mkdirat, ::mkdir,    realOpen, ::fstat,       ::fstatat, ::fchmod, ::read,
    ::write,    ::fsync,   ::renameat, ::unlinkat, realSetLock, ::dup,     ::close,   ::renameat2,
};

std::atomic<const SystemCalls*> gCurrent{&kReal};

}  // namespace

const SystemCalls& systemCalls() noexcept { return *gCurrent.load(std::memory_order_acquire); }

const SystemCalls& realSystemCalls() noexcept { return kReal; }

ScopedSystemCalls::ScopedSystemCalls(const SystemCalls& calls) noexcept
    : previous_(gCurrent.exchange(&calls, std::memory_order_acq_rel)) {}

ScopedSystemCalls::~ScopedSystemCalls() { gCurrent.store(previous_, std::memory_order_release); }

}  // namespace roridud
