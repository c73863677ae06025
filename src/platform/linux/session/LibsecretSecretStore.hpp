#pragma once

#include <filesystem>
#include <memory>

#include "platform/SecretStore.hpp"

namespace roridud {

// Generic-password items in the Secret Service (GNOME Keyring, KWallet) through libsecret, in the default
// collection, which is local to this machine and unlocked with the user's login. The Secret Service has no
// atomic add-if-absent, so `add` serializes its look-then-store across processes under an flock on an
// owner-only lock file; without it two first launches could each store a different key and one would lose
// its data. Nothing is ever written to a plain file: an unreachable service is reported as notAvailable.
//
// Threading: any thread. libsecret's synchronous calls run one at a time on a detached thread of the store's,
// which the caller waits for. A libsecret call may never return: an unlock prompt nobody answers, or one whose
// keyring has gone. So nothing ever joins that thread: `cancelForShutdown` (from any thread) releases every waiting
// caller at once with notAvailable and the thread is abandoned; it owns everything it touches (the shared call
// state, its own copies of the arguments) and, once cancelled, starts no further call, so it writes nothing that
// the program still reads, and no item is stored after the program quit.
class LibsecretSecretStore final : public SecretStore {
 public:
  // `lockFile` is created owner-only on the first add, in a folder that must be owner-only (created with its
  // missing parents, mode 0700, when absent).
  explicit LibsecretSecretStore(std::filesystem::path lockFile);
  ~LibsecretSecretStore() override;
  LibsecretSecretStore(const LibsecretSecretStore&) = delete;
  LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

  // The lock file "secret-store.lock" in the application's support folder.
  [[nodiscard]] static std::filesystem::path defaultLockFile();

  SecretReadResult read(std::string_view service, std::string_view account) override;
  // Queued on the store's thread; `done` is called there under the call state's lock, so that once
  // `cancelForShutdown` returned it is never called again.
  void readInBackground(std::string_view service, std::string_view account, CancellationToken unwanted,
                        ReadCompletion done) override;
  std::int32_t add(std::string_view service, std::string_view account, ByteView data,
                   const SecretItemAttributes& attributes) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  SecretListResult list(std::string_view service) override;
  void cancelForShutdown() override;

  // The call queue shared by the store, its callers and the calling thread.
  struct Calls;

 private:
  std::filesystem::path lockFile_;
  const std::shared_ptr<Calls> calls_;
};

}  // namespace roridud
