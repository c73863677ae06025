/*
 * Turns a launch failure into a stable code for the log, and such a code into a sentence for the
 * user. localStorageFailureCode rethrows the exception to find its type and builds the code from
 * the case and, where there is one, a number read out of the message. localStorageFailureWords
 * knows nothing of the exception and works on the code's spelling alone. The two functions must
 * therefore change together: a code renamed in one falls through to the general sentence in the
 * other.
 */
#include "app/LocalStorageFailureCode.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/LocalStoreError.hpp"
#include "foundation/LocalStoreKeyError.hpp"
#include "foundation/RuntimeIdentityError.hpp"
#include "platform/SecretStore.hpp"

namespace roridud {

namespace {

// The failures compose their status or code into the sentence: the last number in it (after "status"), or the
// first one (SQLite's "SQLite error <code>: <message>").
std::string storageFailureNumber(const std::string& message, bool first) {
  // Stays empty when the message has no digits. The code then ends in its underscore, as in
  // "store_sqlite_", and still matches its prefix in localStorageFailureWords.
  std::string found;
  for (std::size_t i = 0; i < message.size();) {
    // A minus counts only directly before a digit, so "status -7" yields "-7" while a lone dash is
    // skipped.
    const bool sign = message[i] == '-' && i + 1 < message.size() && std::isdigit(static_cast<unsigned char>(message[i + 1]));
    if (!sign && !std::isdigit(static_cast<unsigned char>(message[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    found = message.substr(i, end - i);
    if (first) return found;
    // Goes on behind this number, so a later one replaces it: "error 11: page 3" gives 3 here, but
    // 11 when `first` is set.
    i = end;
  }
  return found;
}

std::string storageFailureTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the raw type name is returned, so the code never ends up without a type.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

// The keyring's answer by the status its code ends with.
std::string keyringWords(std::string_view status) {
  // Compared as text, because the status arrives as the tail of a code. An empty or unlisted
  // status gets the last sentence, a refused request.
  const std::string number(status);
  if (number == std::to_string(secret_status::notAvailable)) return "系统密钥环没有应答（未运行或连不上）";
  if (number == std::to_string(secret_status::interactionNotAllowed)) return "系统密钥环已锁定";
  if (number == std::to_string(secret_status::itemNotFound)) return "系统密钥环里找不到它的密钥";
  return "系统密钥环拒绝了请求";
}

}  // namespace

std::string localStorageFailureWords(std::string_view code) {
  for (const std::string_view keyring : {"identity_keychain_", "store_key_read_", "store_key_write_"}) {
    if (code.starts_with(keyring)) return keyringWords(code.substr(keyring.size()));
  }
  if (code == "identity_malformed" || code == "store_key_malformed" || code == "store_key_length") {
    return "系统密钥环里的密钥已损坏";
  }
  if (code.starts_with("store_random_")) return "无法生成新的密钥";
  if (code.starts_with("store_open_")) return "存储文件无法打开";
  // These exact codes must be tested before the prefix below, which would also match them.
  // "store_sqlite_11" passes this line and gets the general sentence.
  if (code == "store_sqlite_13" || code == "store_sqlite_10") return "磁盘空间不足";
  if (code.starts_with("store_sqlite_")) return "存储文件出错";
  if (code == "store_encrypt" || code == "store_decrypt") return "存储的数据无法加密或解开";
  if (code == "store_owner_mismatch" || code == "store_identity_collision") return "存储属于另一个身份";
  if (code == "store_state_transition" || code == "store_record_missing") return "存储的数据不一致";
  // Of the codes made by localStorageFailureCode, only those starting with "unknown_" get this
  // far.
  return "内部错误（见日志）";
}

std::string localStorageFailureCode(const std::exception_ptr& error) {
  try {
    // `error` must hold an exception; rethrow_exception does not accept a null pointer.
    std::rethrow_exception(error);
  } catch (const RuntimeIdentityFailure& failure) {
    if (failure.code() == RuntimeIdentityError::keychain) {
      return "identity_keychain_" + storageFailureNumber(failure.what(), false);
    }
    return "identity_malformed";
  } catch (const LocalStoreKeyFailure& failure) {
    // Read before the switch, although only the random, read and write cases append it.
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
      // Cuts off the fixed sentence of describe() so that only the detail after it enters the
      // code; a message that starts differently is kept whole. The tail is free text, which is why
      // the words are chosen by prefix alone.
      case LocalStoreError::openFailed: {
        const std::string message = failure.what();
        const std::string_view prefix = describe(LocalStoreError::openFailed);
        return "store_open_" + (message.starts_with(prefix) ? message.substr(prefix.size()) : message);
      }
      // The first number is taken because SQLite's own text follows the code and may contain
      // digits: "SQLite error 13: ..." becomes "store_sqlite_13".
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
    // typeid on the reference gives the thrown object's own type, not std::exception, so the log
    // names the actual class.
    return "unknown_" + storageFailureTypeName(typeid(other));
  } catch (...) {
  }
  // Reached by exceptions not derived from std::exception, and by a failure whose code matches no
  // case in its switch.
  return "unknown_unknown";
}

}  // namespace roridud
