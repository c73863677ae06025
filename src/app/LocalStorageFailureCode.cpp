#include "app/LocalStorageFailureCode.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/LocalStoreError.hpp"
#include "foundation/LocalStoreKeyError.hpp"
#include "foundation/RuntimeIdentityError.hpp"

namespace roridud {

namespace {

// The failures compose their status or code into the sentence: the last number in it (after "status"), or the
// first one (SQLite's "SQLite error <code>: <message>").
std::string storageFailureNumber(const std::string& message, bool first) {
  std::string found;
  for (std::size_t i = 0; i < message.size();) {
    const bool sign = message[i] == '-' && i + 1 < message.size() && std::isdigit(static_cast<unsigned char>(message[i + 1]));
    if (!sign && !std::isdigit(static_cast<unsigned char>(message[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    found = message.substr(i, end - i);
    if (first) return found;
    i = end;
  }
  return found;
}

std::string storageFailureTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

}  // namespace

std::string localStorageFailureCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeIdentityFailure& failure) {
    if (failure.code() == RuntimeIdentityError::keychain) {
      return "identity_keychain_" + storageFailureNumber(failure.what(), false);
    }
    return "identity_malformed";
  } catch (const LocalStoreKeyFailure& failure) {
    const std::string status = storageFailureNumber(failure.what(), false);
    switch (failure.code()) {
      case LocalStoreKeyError::invalidKeyLength: return "store_key_length";
      case LocalStoreKeyError::randomGeneration: return "store_random_" + status;
      case LocalStoreKeyError::keychainRead: return "store_key_read_" + status;
      case LocalStoreKeyError::keychainWrite: return "store_key_write_" + status;
      case LocalStoreKeyError::malformedKeychainItem: return "store_key_malformed";
    }
  } catch (const LocalStoreFailure& failure) {
    switch (failure.code()) {
      case LocalStoreError::openFailed: {
        const std::string message = failure.what();
        const std::string_view prefix = describe(LocalStoreError::openFailed);
        return "store_open_" + (message.starts_with(prefix) ? message.substr(prefix.size()) : message);
      }
      case LocalStoreError::sqlite: return "store_sqlite_" + storageFailureNumber(failure.what(), true);
      case LocalStoreError::invalidKeyLength: return "store_key_length";
      case LocalStoreError::invalidStateTransition: return "store_state_transition";
      case LocalStoreError::encryptionFailed: return "store_encrypt";
      case LocalStoreError::decryptionFailed: return "store_decrypt";
      case LocalStoreError::recordNotFound: return "store_record_missing";
      case LocalStoreError::ownershipMismatch: return "store_owner_mismatch";
      case LocalStoreError::identityCollision: return "store_identity_collision";
    }
  } catch (const std::exception& other) {
    return "unknown_" + storageFailureTypeName(typeid(other));
  } catch (...) {
  }
  return "unknown_unknown";
}

}  // namespace roridud
