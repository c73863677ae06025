#include "foundation/SecretStoreItem.hpp"

#include <exception>
#include <optional>

namespace roridud {
namespace {

[[noreturn]] void secretItemUnreachable() { std::terminate(); }

std::optional<SecretBytes> readSecretItem(SecretStore& secrets, std::string_view service, std::string_view account,
                                          const SecretItemFailures& failures) {
  SecretReadResult result = secrets.read(service, account);
  if (result.status == secret_status::itemNotFound) return std::nullopt;
  if (result.status != secret_status::success) {
    failures.readFailed(result.status);
    secretItemUnreachable();
  }
  if (!result.data) {
    failures.readWithoutData();
    secretItemUnreachable();
  }
  return std::move(result.data);
}

}  // namespace

std::pair<SecretBytes, SecretItemOrigin> readOrCreateSecretItem(SecretStore& secrets, std::string_view service,
                                                                std::string_view account,
                                                                const SecretItemFailures& failures,
                                                                const std::function<SecretBytes()>& create) {
  if (std::optional<SecretBytes> stored = readSecretItem(secrets, service, account, failures)) {
    return {std::move(*stored), SecretItemOrigin::stored};
  }
  SecretBytes created = create();
  const std::int32_t status = secrets.add(service, account, created.view(), SecretItemAttributes{});
  if (status == secret_status::success) return {std::move(created), SecretItemOrigin::created};
  if (status != secret_status::duplicateItem) {
    failures.addFailed(status);
    secretItemUnreachable();
  }
  // Another writer added the item between our read and our add: its item is the item.
  if (std::optional<SecretBytes> winner = readSecretItem(secrets, service, account, failures)) {
    return {std::move(*winner), SecretItemOrigin::adoptedWinner};
  }
  failures.addFailed(secret_status::duplicateItem);
  secretItemUnreachable();
}

}  // namespace roridud
