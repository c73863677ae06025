/*
 * Pins the text that localStorageFailureCode returns for identity, store key and store failures,
 * and for an exception of none of those kinds. A table pairs each thrown-style exception with its
 * expected code, and one loop checks them.
 */
#include "app/LocalStorageFailureCode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/LocalStoreError.hpp"
#include "foundation/LocalStoreKeyError.hpp"
#include "foundation/RuntimeIdentityError.hpp"

namespace roridud {
namespace {

TEST(LocalStorageFailureCodeTest, EachFailureHasItsStableCode) {
  struct Row {
    // An exception_ptr lets one table hold exceptions of unrelated types.
    std::exception_ptr error;
    const char* code;
  };
  // A code keeps only part of some errors: sqlite(26, ...) gives store_sqlite_26 without its
  // message and invalidKeyLength(16) omits the 16, while openFailed appends its whole reason. An
  // unrecognised exception is named by its type, not its message.
  const Row rows[] = {
      {std::make_exception_ptr(runtime_identity_error::keychain(-25291)), "identity_keychain_-25291"},
      {std::make_exception_ptr(runtime_identity_error::malformed()), "identity_malformed"},
      {std::make_exception_ptr(local_store_key_error::invalidKeyLength(16)), "store_key_length"},
      {std::make_exception_ptr(local_store_key_error::randomGeneration(-4)), "store_random_-4"},
      {std::make_exception_ptr(local_store_key_error::keychainRead(-25308)), "store_key_read_-25308"},
      {std::make_exception_ptr(local_store_key_error::keychainWrite(-25299)), "store_key_write_-25299"},
      {std::make_exception_ptr(local_store_key_error::malformedKeychainItem()), "store_key_malformed"},
      {std::make_exception_ptr(local_store_error::openFailed("folder is shared")), "store_open_folder is shared"},
      {std::make_exception_ptr(local_store_error::sqlite(26, "file is not a database (26)")), "store_sqlite_26"},
      {std::make_exception_ptr(LocalStoreFailure(LocalStoreError::decryptionFailed)), "store_decrypt"},
      {std::make_exception_ptr(LocalStoreFailure(LocalStoreError::ownershipMismatch)), "store_owner_mismatch"},
      {std::make_exception_ptr(std::runtime_error("other")), "unknown_std::runtime_error"},
  };
  // EXPECT rather than ASSERT, so one mismatch still lets the remaining rows run.
  for (const Row& row : rows) EXPECT_EQ(localStorageFailureCode(row.error), row.code);
}

}  // namespace
}  // namespace roridud
