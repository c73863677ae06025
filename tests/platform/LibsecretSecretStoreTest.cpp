// The libsecret adapter against a real Secret Service: the test re-runs itself inside a private D-Bus session
// with an unlocked gnome-keyring-daemon whose keyrings live in a temporary home.
#include "platform/linux/session/LibsecretSecretStore.hpp"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/CancellationToken.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

constexpr const char* kInsideSession = "RORIDUD_SECRET_SERVICE_SESSION";

const std::string kService = "com.internal.roridud.test-secrets";

std::string runCapturing(const std::string& command, int& exitStatus) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    exitStatus = -1;
    return output;
  }
  std::array<char, 4096> chunk{};
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), got);
  const int status = ::pclose(pipe);
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

void exerciseStore(const fs::path& lockFile) {
  LibsecretSecretStore store(lockFile);
  const Bytes key(32, 0xA5);
  EXPECT_EQ(store.read(kService, "record-encryption-key.v1").status, secret_status::itemNotFound);
  EXPECT_EQ(store.add(kService, "record-encryption-key.v1", key, {}), secret_status::success);
  EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const SecretReadResult read = store.read(kService, "record-encryption-key.v1");
  EXPECT_EQ(read.status, secret_status::success);
  ASSERT_TRUE(read.data.has_value());
  EXPECT_EQ(*read.data, key);

  // Adding over an existing item reports a duplicate and leaves the stored secret alone.
  EXPECT_EQ(store.add(kService, "record-encryption-key.v1", Bytes(32, 0x11), {}), secret_status::duplicateItem);
  const SecretReadResult again = store.read(kService, "record-encryption-key.v1");
  ASSERT_TRUE(again.data.has_value());
  EXPECT_EQ(*again.data, key);
  SecretItemAttributes synchronizable;
  synchronizable.synchronizable = true;
  EXPECT_EQ(store.add(kService, "other", key, synchronizable), secret_status::badParameter);

  EXPECT_EQ(store.add(kService, "second", toBytes("{}"), {}), secret_status::success);
  EXPECT_EQ(store.list(kService).accounts, (std::vector<std::string>{"raced", "record-encryption-key.v1", "second"}));
  EXPECT_EQ(store.remove(kService, "second"), secret_status::success);
  EXPECT_EQ(store.remove(kService, "second"), secret_status::itemNotFound);
  EXPECT_EQ(store.list(kService).accounts, (std::vector<std::string>{"raced", "record-encryption-key.v1"}));
}

// A read nobody waits for is made on the store's thread, in turn: one no longer wanted when its turn comes is not
// made, and after the quit's cancel nothing is handed on any more.
void readInTheBackground(const fs::path& lockFile) {
  LibsecretSecretStore store(lockFile);
  ASSERT_EQ(store.add(kService, "background", Bytes(16, 0x5A), {}), secret_status::success);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> handed;
  std::optional<SecretReadResult> read;
  const auto note = [&](std::string what, std::optional<SecretReadResult> result = std::nullopt) {
    const std::lock_guard guard(mutex);
    handed.push_back(std::move(what));
    if (result) read = std::move(result);
    changed.notify_all();
  };
  CancellationSource unwanted;
  unwanted.cancel();
  store.readInBackground(kService, "background", unwanted.token(), [&](SecretReadResult) { note("unwanted"); });
  const auto caller = std::this_thread::get_id();
  store.readInBackground(kService, "background", CancellationToken(), [&](SecretReadResult result) {
    note(std::this_thread::get_id() == caller ? "on the caller" : "wanted", std::move(result));
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, processBudget, [&] { return !handed.empty(); }));
    EXPECT_EQ(handed, std::vector<std::string>{"wanted"});
    ASSERT_TRUE(read && read->data);
    EXPECT_EQ(*read->data, Bytes(16, 0x5A));
  }
  EXPECT_EQ(store.remove(kService, "background"), secret_status::success);

  store.cancelForShutdown();
  store.readInBackground(kService, "background", CancellationToken(), [&](SecretReadResult) { note("after"); });
  EXPECT_EQ(store.read(kService, "background").status, secret_status::notAvailable);
  const std::lock_guard guard(mutex);
  EXPECT_EQ(handed, std::vector<std::string>{"wanted"});
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC installs no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes this process's heap holds (the sanitizer's allocator keeps its own count; glibc's statistics read
// nothing under it).
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The program reads the store's key at every save of its recent results, so once a dictation: a day of reads
// must leave the heap where it was.
void readsLeaveTheHeapAsTheyFoundIt(const fs::path& lockFile) {
  LibsecretSecretStore store(lockFile);
  ASSERT_EQ(store.add(kService, "read often", Bytes(32, 0x3C), {}), secret_status::success);
  const auto readMany = [&](int reads) {
    for (int n = 0; n < reads; ++n) ASSERT_EQ(store.read(kService, "read often").data, Bytes(32, 0x3C));
  };
  readMany(20);
  const std::size_t before = heapInUse();
  readMany(300);
  const auto grown = static_cast<std::int64_t>(heapInUse()) - static_cast<std::int64_t>(before);
  EXPECT_LT(grown, 64 * 1024) << "bytes of heap kept by 300 reads";
  EXPECT_EQ(store.remove(kService, "read often"), secret_status::success);
}

// Several processes add the same item at once: the lock lets exactly one store it, the rest see a duplicate.
// Runs before this process touches libsecret: a D-Bus connection does not survive a fork.
void raceAcrossProcesses(const fs::path& lockFile) {
  constexpr int kWriters = 4;
  std::array<pid_t, kWriters> children{};
  for (int i = 0; i < kWriters; ++i) {
    children[i] = ::fork();
    if (children[i] == 0) {
      LibsecretSecretStore store(lockFile);
      const std::int32_t status = store.add(kService, "raced", Bytes(32, static_cast<std::uint8_t>(i)), {});
      ::_exit(status == secret_status::success ? 0 : (status == secret_status::duplicateItem ? 1 : 2));
    }
  }
  int successes = 0;
  int duplicates = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    successes += WEXITSTATUS(status) == 0;
    duplicates += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(duplicates, kWriters - 1);
  LibsecretSecretStore store(lockFile);
  const SecretReadResult winner = store.read(kService, "raced");
  EXPECT_EQ(winner.status, secret_status::success);
  ASSERT_TRUE(winner.data.has_value());
  EXPECT_EQ(winner.data->size(), 32u);
}

TEST(LibsecretSecretStoreTest, AgainstGnomeKeyringInPrivateSession) {
  if (std::getenv(kInsideSession) != nullptr) {
    const fs::path lockFile = fs::path(std::getenv("HOME")) / "support" / "secret-store.lock";
    raceAcrossProcesses(lockFile);
    exerciseStore(lockFile);
    readInTheBackground(lockFile);
    readsLeaveTheHeapAsTheyFoundIt(lockFile);
    return;
  }
  TemporaryDirectory home;
  RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home.path(), "LibsecretSecretStoreTest.AgainstGnomeKeyringInPrivateSession",
                                           kInsideSession);
}

// A CI run where the keyring cannot start must not count the skipped test as a pass: the test above, run again
// with no daemon on the PATH, fails under CI=true and is skipped otherwise.
TEST(LibsecretSecretStoreTest, AKeyringThatCannotStartFailsInCI) {
  if (std::getenv(kInsideSession) != nullptr) GTEST_SKIP() << "runs outside the private session only";
  TemporaryDirectory emptyPath;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const bool ci : {true, false}) {
    const std::string command = std::string("env -u ") + kInsideSession + " PATH='" + emptyPath.path().string() +
                                "' CI=" + (ci ? "true" : "false") + " '" + self +
                                "' --gtest_filter=LibsecretSecretStoreTest.AgainstGnomeKeyringInPrivateSession";
    int status = 0;
    const std::string output = runCapturing("/usr/bin/" + command, status);
    if (ci) {
      EXPECT_EQ(status, 1) << output;
      EXPECT_NE(output.find("could not start in CI"), std::string::npos) << output;
    } else {
      EXPECT_EQ(status, 0) << output;
      EXPECT_NE(output.find("[  SKIPPED ] 1 test"), std::string::npos) << output;
    }
  }
}

TEST(LibsecretSecretStoreTest, WithoutASecretServiceNothingIsStoredAnywhere) {
  if (std::getenv(kInsideSession) != nullptr) GTEST_SKIP() << "runs outside the private session only";
  TemporaryDirectory home;
  ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  environment.unset("DISPLAY");
  const fs::path lockFile = home.path() / "support" / "secret-store.lock";
  LibsecretSecretStore store(lockFile);
  EXPECT_EQ(store.read(kService, "record-encryption-key.v1").status, secret_status::notAvailable);
  EXPECT_EQ(store.add(kService, "record-encryption-key.v1", Bytes(32, 1), {}), secret_status::notAvailable);
  EXPECT_EQ(store.list(kService).status, secret_status::notAvailable);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  EXPECT_EQ(files, std::vector<fs::path>{lockFile}) << "only the empty lock file may exist";
  EXPECT_EQ(fs::file_size(lockFile), 0u);
}

}  // namespace
}  // namespace roridud
