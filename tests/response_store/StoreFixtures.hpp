#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/Bytes.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud::testing {

inline ResponseEnvelope storedAnswer(std::string responseID, ResponseOutcome outcome = ResponseOutcome::answer,
                                     ResponseSensitivity sensitivity = ResponseSensitivity::publicData,
                                     std::string text = "The meeting has moved to Friday in the usual room.") {
  ResponseCompiler compiler(ResponseEnvelopeOpen(
      std::move(responseID), "T1", 7, "en", sensitivity, outcome, {}, std::nullopt, {}, false,
      ResponseDeliveryHint::automatic,
      outcome == ResponseOutcome::artifact ? ResponseTextMutationSource::fidelityArtifact : ResponseTextMutationSource::none,
      std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, Date{787'000'000});
}

// The store's real key provider over an in-memory secret store, so that a test can plant a key of the wrong length
// or make the next read fail.
struct SimulatedKeychain {
  std::shared_ptr<SimulatedSecretStore> secrets = std::make_shared<SimulatedSecretStore>();
  std::shared_ptr<KeychainStoreKeyProvider> provider = std::make_shared<KeychainStoreKeyProvider>(
      *secrets, KeychainStoreKeyProvider::kStoreService, KeychainStoreKeyProvider::kStoreAccount);

  void plant(Bytes key) {
    secrets->put(KeychainStoreKeyProvider::kStoreService, KeychainStoreKeyProvider::kStoreAccount, std::move(key));
  }
  void failNextRead() { secrets->failNext(SimulatedSecretStore::Operation::read, -25308); }
};

inline std::string fileContents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// An owner-only file as the application would have written it (folder 0700, file 0600).
inline void writeOwnerOnly(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0600);
}

// The uid of "nobody": CI runs as root, so a file handed to nobody is a file of another user.
inline std::optional<uid_t> nobodyUid() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr || ::geteuid() != 0) return std::nullopt;
  return entry->pw_uid;
}

}  // namespace roridud::testing
