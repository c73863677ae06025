// The last responses sealed under the store key kept in GNOME Keyring, on a private session bus: a second process
// gets the same key from the keyring and finds the answers the first one stored.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>


#include "StoreFixtures.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

constexpr const char* lastResponseKeyringSession = "RORIDUD_LAST_RESPONSE_KEYRING_SESSION";

std::unique_ptr<LastResponseBuffer> keyringBuffer(SecretStore& secrets) {
  auto provider = std::make_shared<KeychainStoreKeyProvider>(secrets, KeychainStoreKeyProvider::kStoreService,
                                                             KeychainStoreKeyProvider::kStoreAccount);
  return std::make_unique<LastResponseBuffer>(
      OwnerID("owner-1"), ResponsePrivacyEpoch("privacy-1-open"),
      std::make_shared<LastResponseEncryptedFilePersistence>(LastResponseEncryptedFilePersistence::defaultRootURL(),
                                                             std::move(provider)));
}

TEST(LastResponseKeyring, ASecondProcessOpensTheAnswersWithTheKeyringsKey) {
  if (std::getenv(lastResponseKeyringSession) != nullptr) {
    // The first process forks before this one opens a D-Bus connection: it creates the key and stores.
    const pid_t first = ::fork();
    if (first == 0) {
      LibsecretSecretStore secrets(LibsecretSecretStore::defaultLockFile());
      auto buffer = keyringBuffer(secrets);
      const bool stored = buffer->store(testing::storedAnswer("answer-1")) &&
                          buffer->store(testing::storedAnswer("artifact-1", ResponseOutcome::artifact));
      ::_exit(stored && buffer->isHealthy() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    LibsecretSecretStore secrets(LibsecretSecretStore::defaultLockFile());
    const auto key = secrets.read(KeychainStoreKeyProvider::kStoreService, KeychainStoreKeyProvider::kStoreAccount);
    ASSERT_TRUE(key.data.has_value());
    EXPECT_EQ(key.data->size(), 32u);
    auto buffer = keyringBuffer(secrets);
    EXPECT_TRUE(buffer->isHealthy());
    const auto recent = buffer->recent();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].responseID(), "artifact-1");
    EXPECT_EQ(recent[1].responseID(), "answer-1");
    return;
  }
  testing::TemporaryDirectory home;
  RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home.path(), "LastResponseKeyring.ASecondProcessOpensTheAnswersWithTheKeyringsKey", lastResponseKeyringSession);
  EXPECT_TRUE(fs::exists(home.path() / "data" / "roridud" / "LastResponses" /
                         LastResponseEncryptedFilePersistence::fileName(OwnerID("owner-1"))));
}

}  // namespace
}  // namespace roridud
