#include "foundation/KeychainRuntimeIdentityProvider.hpp"

#include "base/Json.hpp"
#include "base/Uuid.hpp"

namespace roridud {

namespace {

// The identity in the stored bytes, or nothing when they do not decode.
std::optional<RuntimeIdentity> decode(const Bytes& data) {
  try {
    return RuntimeIdentity::fromJson(json::parse(ByteView(data), {json::ParseMode::lenient}));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

KeychainRuntimeIdentityProvider::KeychainRuntimeIdentityProvider(SecretStore& secrets, crypto::RandomSource& random)
    : secrets_(secrets), random_(random) {}

std::optional<Bytes> KeychainRuntimeIdentityProvider::read() const {
  SecretReadResult result = secrets_.read(kService, kAccount);
  if (result.status == secret_status::itemNotFound) return std::nullopt;
  if (result.status != secret_status::success || !result.data) {
    throw runtime_identity_error::keychain(result.status);
  }
  return std::move(result.data);
}

RuntimeIdentity KeychainRuntimeIdentityProvider::loadOrCreate() {
  if (const std::optional<Bytes> stored = read()) {
    std::optional<RuntimeIdentity> identity = decode(*stored);
    if (!identity || identity->ownerID.rawValue().empty() || identity->deviceID.empty()) {
      throw runtime_identity_error::malformed();
    }
    return std::move(*identity);
  }

  RuntimeIdentity created{OwnerID("owner_" + Uuid::random(random_).lowercaseString()),
                          "device_" + Uuid::random(random_).lowercaseString()};
  const std::string document = json::write(created.toJson(), {.escapeSlashes = true});
  const std::int32_t status = secrets_.add(kService, kAccount, asBytes(document), SecretItemAttributes{});
  if (status == secret_status::success) return created;
  if (status != secret_status::duplicateItem) throw runtime_identity_error::keychain(status);

  // Another process stored its identity between our read and our add: that one is this user's identity.
  const std::optional<Bytes> winner = read();
  if (winner) {
    if (std::optional<RuntimeIdentity> identity = decode(*winner)) return std::move(*identity);
  }
  throw runtime_identity_error::keychain(secret_status::duplicateItem);
}

}  // namespace roridud
