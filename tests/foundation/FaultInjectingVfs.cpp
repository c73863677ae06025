#include "foundation/FaultInjectingVfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace roridud::testing {
namespace {

struct FaultState {
  std::atomic<bool> armed{false};
  std::atomic<int> remaining{0};  // counted operations left before the fault strikes
  std::atomic<bool> fired{false};
  std::atomic<bool> persistent{false};
  std::atomic<int> fault{0};
};
FaultState faultState;

sqlite3_vfs* underlyingVfs = nullptr;
sqlite3_vfs faultVfs{};
sqlite3_io_methods faultMethods{};

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* realFile(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// Whether this counted operation fails; the fault kind is read by the caller when it does.
bool strikesNow() {
  if (!faultState.armed.load()) return false;
  if (faultState.persistent.load() && faultState.fired.load()) return true;
  if (faultState.remaining.fetch_sub(1) != 1) return false;
  faultState.fired.store(true);
  if (!faultState.persistent.load()) faultState.armed.store(false);
  return true;
}

StoreFault currentFault() { return static_cast<StoreFault>(faultState.fault.load()); }

int faultClose(sqlite3_file* file) {
  sqlite3_file* real = realFile(file);
  const int result = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return result;
}
int faultRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return realFile(file)->pMethods->xRead(realFile(file), buffer, amount, offset);
}
int faultWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = realFile(file);
  if (strikesNow()) {
    switch (currentFault()) {
      case StoreFault::diskFull: return SQLITE_FULL;
      case StoreFault::shortWrite:
        if (amount > 1) (void)real->pMethods->xWrite(real, buffer, amount / 2, offset);
        return SQLITE_IOERR_WRITE;
      case StoreFault::ioError: return SQLITE_IOERR_WRITE;
    }
  }
  return real->pMethods->xWrite(real, buffer, amount, offset);
}
int faultTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (strikesNow()) return currentFault() == StoreFault::diskFull ? SQLITE_FULL : SQLITE_IOERR_TRUNCATE;
  return realFile(file)->pMethods->xTruncate(realFile(file), size);
}
// A sync that succeeds does not reach the disk: these tests fail operations, they do not cut the power (the
// crash tests do that), and hundreds of rounds of real syncs would cost minutes.
int faultSync(sqlite3_file*, int) {
  if (strikesNow()) return currentFault() == StoreFault::diskFull ? SQLITE_FULL : SQLITE_IOERR_FSYNC;
  return SQLITE_OK;
}
int faultFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realFile(file)->pMethods->xFileSize(realFile(file), size);
}
int faultLock(sqlite3_file* file, int level) { return realFile(file)->pMethods->xLock(realFile(file), level); }
int faultUnlock(sqlite3_file* file, int level) { return realFile(file)->pMethods->xUnlock(realFile(file), level); }
int faultCheckReservedLock(sqlite3_file* file, int* out) {
  return realFile(file)->pMethods->xCheckReservedLock(realFile(file), out);
}
int faultFileControl(sqlite3_file* file, int op, void* argument) {
  return realFile(file)->pMethods->xFileControl(realFile(file), op, argument);
}
int faultSectorSize(sqlite3_file* file) { return realFile(file)->pMethods->xSectorSize(realFile(file)); }
int faultDeviceCharacteristics(sqlite3_file* file) {
  return realFile(file)->pMethods->xDeviceCharacteristics(realFile(file));
}
int faultShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realFile(file)->pMethods->xShmMap(realFile(file), region, size, extend, out);
}
int faultShmLock(sqlite3_file* file, int offset, int count, int flags) {
  return realFile(file)->pMethods->xShmLock(realFile(file), offset, count, flags);
}
void faultShmBarrier(sqlite3_file* file) { realFile(file)->pMethods->xShmBarrier(realFile(file)); }
int faultShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realFile(file)->pMethods->xShmUnmap(realFile(file), deleteFlag);
}
int faultFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return realFile(file)->pMethods->xFetch(realFile(file), offset, amount, out);
}
int faultUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return realFile(file)->pMethods->xUnfetch(realFile(file), offset, pointer);
}

int faultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapper = reinterpret_cast<FaultFile*>(file);
  wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  std::memset(wrapper->real, 0, static_cast<std::size_t>(underlyingVfs->szOsFile));
  const int result = underlyingVfs->xOpen(underlyingVfs, name, wrapper->real, flags, outFlags);
  file->pMethods = wrapper->real->pMethods != nullptr ? &faultMethods : nullptr;
  return result;
}
int faultDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
  return underlyingVfs->xDelete(underlyingVfs, name, syncDirectory);
}
int faultAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return underlyingVfs->xAccess(underlyingVfs, name, flags, out);
}
int faultFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return underlyingVfs->xFullPathname(underlyingVfs, name, size, out);
}
void* faultDlOpen(sqlite3_vfs*, const char* name) { return underlyingVfs->xDlOpen(underlyingVfs, name); }
void faultDlError(sqlite3_vfs*, int size, char* out) { underlyingVfs->xDlError(underlyingVfs, size, out); }
void (*faultDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return underlyingVfs->xDlSym(underlyingVfs, handle, symbol);
}
void faultDlClose(sqlite3_vfs*, void* handle) { underlyingVfs->xDlClose(underlyingVfs, handle); }
int faultRandomness(sqlite3_vfs*, int size, char* out) { return underlyingVfs->xRandomness(underlyingVfs, size, out); }
int faultSleep(sqlite3_vfs*, int microseconds) { return underlyingVfs->xSleep(underlyingVfs, microseconds); }
int faultCurrentTime(sqlite3_vfs*, double* out) { return underlyingVfs->xCurrentTime(underlyingVfs, out); }
int faultGetLastError(sqlite3_vfs*, int size, char* out) {
  return underlyingVfs->xGetLastError(underlyingVfs, size, out);
}
int faultCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return underlyingVfs->xCurrentTimeInt64(underlyingVfs, out);
}

}  // namespace

FaultInjectingVfs::FaultInjectingVfs() {
  underlyingVfs = sqlite3_vfs_find(nullptr);
  faultMethods = sqlite3_io_methods{3,
                                    faultClose,
                                    faultRead,
                                    faultWrite,
                                    faultTruncate,
                                    faultSync,
                                    faultFileSize,
                                    faultLock,
                                    faultUnlock,
                                    faultCheckReservedLock,
                                    faultFileControl,
                                    faultSectorSize,
                                    faultDeviceCharacteristics,
                                    faultShmMap,
                                    faultShmLock,
                                    faultShmBarrier,
                                    faultShmUnmap,
                                    faultFetch,
                                    faultUnfetch};
  faultVfs = sqlite3_vfs{};
  faultVfs.iVersion = 2;
  faultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + underlyingVfs->szOsFile;
  faultVfs.mxPathname = underlyingVfs->mxPathname;
  faultVfs.zName = "roridud-fault";
  faultVfs.xOpen = faultOpen;
  faultVfs.xDelete = faultDelete;
  faultVfs.xAccess = faultAccess;
  faultVfs.xFullPathname = faultFullPathname;
  faultVfs.xDlOpen = faultDlOpen;
  faultVfs.xDlError = faultDlError;
  faultVfs.xDlSym = faultDlSym;
  faultVfs.xDlClose = faultDlClose;
  faultVfs.xRandomness = faultRandomness;
  faultVfs.xSleep = faultSleep;
  faultVfs.xCurrentTime = faultCurrentTime;
  faultVfs.xGetLastError = faultGetLastError;
  faultVfs.xCurrentTimeInt64 = faultCurrentTimeInt64;
  disarm();
  if (sqlite3_vfs_register(&faultVfs, 1) != SQLITE_OK) std::abort();
}

FaultInjectingVfs::~FaultInjectingVfs() {
  disarm();
  sqlite3_vfs_unregister(&faultVfs);
}

void FaultInjectingVfs::arm(StoreFault fault, int operation) {
  faultState.fault.store(static_cast<int>(fault));
  faultState.persistent.store(fault == StoreFault::diskFull);
  faultState.fired.store(false);
  faultState.remaining.store(operation);
  faultState.armed.store(true);
}

void FaultInjectingVfs::disarm() { faultState.armed.store(false); }

bool FaultInjectingVfs::fired() const { return faultState.fired.load(); }

const char* describe(StoreFault fault) {
  switch (fault) {
    case StoreFault::ioError: return "I/O error";
    case StoreFault::diskFull: return "disk full";
    case StoreFault::shortWrite: return "short write";
  }
  return "fault";
}

}  // namespace roridud::testing
