#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/SecretBytes.hpp"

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
