#pragma once

#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "base/SecureLocalFile.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"

namespace roridud::testing {

// How an armed fault strikes the store's files beneath SQLite.
enum class StoreFault {
  ioError,     // the one operation fails with SQLITE_IOERR_* and later ones succeed
  diskFull,    // the operation and every later one fail with SQLITE_FULL, as a disk that stays full
  shortWrite,  // a write puts the first half of its bytes on disk and fails; later operations succeed
};

// A VFS over the default one that counts the writes, syncs and truncations of every file SQLite opens through it
// and fails the chosen one. Syncs that succeed are not passed on to the disk. While an instance lives it is the default VFS, so a store opened meanwhile uses it.
// One instance at a time; arming and counting are safe from the store's queue thread.
class FaultInjectingVfs {
 public:
  FaultInjectingVfs();
  ~FaultInjectingVfs();
  FaultInjectingVfs(const FaultInjectingVfs&) = delete;
  FaultInjectingVfs& operator=(const FaultInjectingVfs&) = delete;

  // The `operation`-th counted operation from now on (1-based) fails as `fault` says.
  void arm(StoreFault fault, int operation);
  void disarm();
  // Whether the armed fault struck since it was armed.
  [[nodiscard]] bool fired() const;
};

const char* describe(StoreFault fault);

inline constexpr std::array kEveryStoreFault = {StoreFault::ioError, StoreFault::diskFull, StoreFault::shortWrite};

struct StoreFaultOutcome {
  bool fired = false;   // the fault struck: when false, the body got through all its operations untouched
  bool failed = false;  // the body threw the store's typed error
};

// Runs `body` with the fault armed at the `operation`-th counted operation. A store error is the expected way
// to fail; anything else thrown is a test failure, since every fault must surface as the typed error.
template <class Body>
StoreFaultOutcome underStoreFault(FaultInjectingVfs& vfs, StoreFault fault, int operation, Body&& body) {
  StoreFaultOutcome outcome;
  vfs.arm(fault, operation);
  try {
    body();
  } catch (const LocalStoreFailure&) {
    outcome.failed = true;
  } catch (const std::exception& error) {
    ADD_FAILURE() << describe(fault) << " at operation " << operation << " surfaced untyped: " << error.what();
    outcome.failed = true;
  }
  vfs.disarm();
  outcome.fired = vfs.fired();
  EXPECT_TRUE(outcome.fired || !outcome.failed) << "failed without a fault at operation " << operation;
  return outcome;
}

// For every fault kind, fails each counted operation of `operation` in turn: each round copies the closed store
// file `prepared` (so no round pays for the schema ladder), opens it, runs `operation` and closes the store with
// the fault armed, then reopens the file, which must succeed, and hands it to `check(store, succeeded)`. An
// operation that takes the file's path instead of a store is itself the opening (the schema ladder). A kind
// ends at the first round whose fault no longer reaches the operation; each kind must have failed it at least
// once. With `interleaved`, the kinds share the operations out (the first fails operations 1, 4, 7..., the
// second 2, 5, 8...): every operation still fails once, in a third of the rounds, for long operations.
template <class Operation, class Check>
void forEveryStoreFault(const std::filesystem::path& prepared, LocalStoreKeyProviding& keys, Operation&& operation,
                        Check&& check, bool interleaved = false) {
  FaultInjectingVfs vfs;
  const int stride = interleaved ? static_cast<int>(kEveryStoreFault.size()) : 1;
  for (std::size_t kind = 0; kind < kEveryStoreFault.size(); ++kind) {
    const StoreFault fault = kEveryStoreFault[kind];
    int failures = 0;
    for (int at = interleaved ? static_cast<int>(kind) + 1 : 1;; at += stride) {
      SCOPED_TRACE(std::string(describe(fault)) + " at operation " + std::to_string(at));
      StoreLocation location;
      SecureLocalFile::prepareOwnerOnlyDirectory(location.url.parent_path());
      std::filesystem::copy_file(prepared, location.url);
      std::filesystem::permissions(location.url,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      std::unique_ptr<SecureLocalStore> store;
      if constexpr (!std::is_invocable_v<Operation&, const std::filesystem::path&>) {
        store = std::make_unique<SecureLocalStore>(location.url, keys);
      }
      const StoreFaultOutcome outcome = underStoreFault(vfs, fault, at, [&] {
        if constexpr (std::is_invocable_v<Operation&, const std::filesystem::path&>) {
          operation(location.url);
        } else {
          operation(*store);
          store.reset();  // closing writes too (the checkpoint), under the same fault
        }
      });
      store.reset();
      failures += outcome.failed ? 1 : 0;
      std::unique_ptr<SecureLocalStore> reopened;
      ASSERT_NO_THROW(reopened = std::make_unique<SecureLocalStore>(location.url, keys));
      check(*reopened, !outcome.failed);
      if (!outcome.fired) break;
      ASSERT_LT(at, 1'000) << "the operation never got through";
    }
    EXPECT_GT(failures, 0) << describe(fault) << " never reached the operation";
  }
}

}  // namespace roridud::testing
