#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/SecretStore.hpp"

namespace roridud {

// Generic-password items in the Secret Service (GNOME Keyring, KWallet) through libsecret, in the default
// collection, which is local to this machine and unlocked with the user's login. The Secret Service has no
// atomic add-if-absent, so `add` serializes its look-then-store across processes under an flock on an
// owner-only lock file; without it two first launches could each store a different key and one would lose
// its data. Nothing is ever written to a plain file: an unreachable service is reported as notAvailable.
// Threading: any thread; `mutex_` runs libsecret's calls one at a time per store, and `add` also holds the
// cross-process lock file. cancelForShutdown may come from any thread while a call waits.
class LibsecretSecretStore final : public SecretStore {
 public:
  // `lockFile` is created owner-only on the first add, in a folder that must be owner-only (created with its
  // missing parents, mode 0700, when absent).
  explicit LibsecretSecretStore(std::filesystem::path lockFile);

  // The lock file "secret-store.lock" in the application's support folder.
  [[nodiscard]] static std::filesystem::path defaultLockFile();

  SecretReadResult read(std::string_view service, std::string_view account) override;
  std::int32_t add(std::string_view service, std::string_view account, ByteView data,
                   const SecretItemAttributes& attributes) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  SecretListResult list(std::string_view service) override;
  void cancelForShutdown() override;

 private:
  // The cancellable every call runs under, made on first use; null once cancelled (or without GIO).
  [[nodiscard]] std::shared_ptr<void> callCancellable();

  std::filesystem::path lockFile_;
  // Guards the two below; never held across a call to the service, so that a cancel from main never waits.
  std::mutex cancelMutex_;
  std::shared_ptr<void> cancellable_;
  bool cancelled_ = false;
  std::mutex mutex_;  // libsecret's synchronous calls run a private main loop each; one at a time per store
};

}  // namespace roridud
