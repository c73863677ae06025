#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/SecretBytes.hpp"
#include "base/async/CancellationToken.hpp"

namespace roridud {

// Keychain-style statuses. The numbers are macOS's, kept because error texts and reason codes embed them.
namespace secret_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t badParameter = -50;
inline constexpr std::int32_t notAvailable = -25291;  // no secret service, or it cannot be reached
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;  // the keyring is locked
}  // namespace secret_status

// When an item's secret may be read; the application only ever asks for this one.
enum class SecretAccessibility { afterFirstUnlockThisDeviceOnly };

struct SecretItemAttributes {
  SecretAccessibility accessibility = SecretAccessibility::afterFirstUnlockThisDeviceOnly;
  bool synchronizable = false;
};

struct SecretReadResult {
  std::int32_t status = secret_status::itemNotFound;
  // May be absent even with success: callers treat that as a malformed item. Wiped when the result goes.
  std::optional<SecretBytes> data;
};

struct SecretListResult {
  std::int32_t status = secret_status::success;
  std::vector<std::string> accounts;
};

// Generic-password items keyed by service and account, kept on this device only and never synchronized.
// There is no plaintext fallback anywhere behind this port: without a secret service every call reports a
// status and the caller fails closed.
// Threading: any thread; implementations serialize their own calls.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  [[nodiscard]] virtual SecretReadResult read(std::string_view service, std::string_view account) = 0;
  using ReadCompletion = std::function<void(SecretReadResult)>;
  // The read without the caller waiting for it (an unlock prompt may hold a read for as long as nobody answers it):
  // `done` gets the result on the store's own thread, in turn with its other calls, and should only hand it on. A
  // read whose `unwanted` was cancelled before its turn is never made and `done` never called; nor is `done` called
  // once the store was cancelled for shutdown. A store whose calls never wait reads here, before this returns.
  virtual void readInBackground(std::string_view service, std::string_view account, CancellationToken unwanted,
                                ReadCompletion done) {
    if (!unwanted.isCancelled()) done(read(service, account));
  }
  // Adds the item only when none exists for the service and account, atomically across processes: a writer
  // that loses the race gets duplicateItem. A synchronizable item is refused with badParameter.
  [[nodiscard]] virtual std::int32_t add(std::string_view service, std::string_view account, ByteView data,
                                         const SecretItemAttributes& attributes) = 0;
  [[nodiscard]] virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;
  // The accounts of every item of the service, sorted.
  [[nodiscard]] virtual SecretListResult list(std::string_view service) = 0;
  // The program is quitting: a call waiting on the service (an unlock prompt nobody answers) ends with
  // notAvailable, and so does every later call. An item being stored is stored whole or not at all.
  virtual void cancelForShutdown() = 0;
};

}  // namespace roridud
