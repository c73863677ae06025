#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "base/SecretBytes.hpp"
#include "platform/SecretStore.hpp"

namespace roridud {

// Where the bytes handed to a decoder came from.
enum class SecretItemOrigin {
  stored,         // the item was there already
  created,        // this caller made and added it
  adoptedWinner,  // another writer added it between this caller's read and add
};

// How a caller's typed errors are raised; each function throws and never returns.
struct SecretItemFailures {
  std::function<void(std::int32_t status)> readFailed;  // a read answered neither success nor itemNotFound
  std::function<void()> readWithoutData;                // a read succeeded without data
  std::function<void(std::int32_t status)> addFailed;   // an add failed, or lost the race to an item not readable
};

// Reads one device-local item or, when there is none, adds `create()`'s bytes; a caller that loses the add race
// to another writer, in this process or another, reads back and adopts the winner's item. The item's bytes are
// returned with their origin; nothing is ever replaced or repaired.
[[nodiscard]] std::pair<SecretBytes, SecretItemOrigin> readOrCreateSecretItem(
    SecretStore& secrets, std::string_view service, std::string_view account, const SecretItemFailures& failures,
    const std::function<SecretBytes()>& create);

// The same, with the bytes passed through `decode` on every path (stored, created and adopted alike), so no
// path can hand out an item its decoder would refuse. `decode(ByteView, SecretItemOrigin)` throws the caller's
// error for bytes that are not a valid item.
template <typename Decode>
auto readOrCreateSecretItem(SecretStore& secrets, std::string_view service, std::string_view account,
                            const SecretItemFailures& failures, const std::function<SecretBytes()>& create,
                            Decode&& decode) {
  const auto [bytes, origin] = readOrCreateSecretItem(secrets, service, account, failures, create);
  return std::forward<Decode>(decode)(bytes.view(), origin);
}

}  // namespace roridud
