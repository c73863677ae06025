#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/LeakSuppressions.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud::testing {

// The exit status of a keyring session script whose daemon could not start.
inline constexpr int keyringCannotStart = 77;

// The process that owns the secret service's name on this process's session bus (or the bus at `busAddress`),
// if any.
inline std::optional<pid_t> secretServiceOwner(const std::string& busAddress = {}) {
  const std::string bus = busAddress.empty() ? "--session" : "--bus='" + busAddress + "'";
  FILE* pipe = ::popen(("dbus-send " + bus +
                        " --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null")
                           .c_str(),
                       "r");
  if (pipe == nullptr) return std::nullopt;
  char line[256] = {};
  std::string reply;
  while (std::fgets(line, sizeof line, pipe) != nullptr) reply += line;
  ::pclose(pipe);
  const auto at = reply.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stoi(reply.substr(at + 7)));
}

// The owner's kept answers: sealed files in the data folder's "LastResponses" under `home`.
inline std::vector<std::filesystem::path> keptAnswerFiles(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(home / ".local/share/roridud/LastResponses", error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  return files;
}

// A script for `dbus-run-session -- /bin/sh -c SCRIPT PROGRAM` (no single quotes in it): starts an unlocked
// gnome-keyring-daemon on the session bus, runs PROGRAM with `gtestFilter`, and exits with its status. The daemon
// outlives the session's bus, so the script ends the process the bus names as the keyring's owner before it exits.
inline std::string keyringSessionScript(const std::string& gtestFilter) {
  return "printf roridud-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
         std::to_string(keyringCannotStart) + "; \"$0\" --gtest_filter=" + gtestFilter +
         "; status=$?; keyring=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
         "2>/dev/null | sed -n \"s/.*uint32 //p\"); [ -n \"$keyring\" ] && kill $keyring; exit $status";
}

// How a run of this test program inside a keyring session ended: its exit status (keyringCannotStart when the
// daemon could not start, -1 when the shell did not exit) and everything it wrote.
struct KeyringSessionRun {
  int exitStatus = -1;
  std::string output;
};

// Runs this test program again with `gtestFilter` inside a private D-Bus session with an unlocked keyring, with
// HOME, XDG_RUNTIME_DIR and (under "data") XDG_DATA_HOME in `home`, and `sessionVariable` set so that the test
// knows it is inside. GLib, GIO and libsecret keep a few bytes per call they never free, and their D-Bus worker
// threads are not instrumented (their hand-offs look like races; a call given a cancellable hands a GObject
// closure between them too): both are suppressed for those libraries only.
inline KeyringSessionRun runInKeyringSession(const std::filesystem::path& home, const std::string& gtestFilter,
                                             const std::string& sessionVariable) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string leakOptions = leakSuppressions(home, kKeyringLibrariesThatKeepAllocations);
  const std::filesystem::path raceSuppressions = home / "tsan.supp";
  std::ofstream(raceSuppressions) << "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\nrace:libsecret-1.so\n";
  const std::string command = "cd '" + home.string() + "' && env LSAN_OPTIONS='" + leakOptions +
                              "' TSAN_OPTIONS='halt_on_error=1 suppressions=" + raceSuppressions.string() + "' HOME='" +
                              home.string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_RUNTIME_DIR='" +
                              home.string() + "' " + sessionVariable + "=1 dbus-run-session -- /bin/sh -c '" +
                              keyringSessionScript(gtestFilter) + "' '" + self + "' 2>&1";
  KeyringSessionRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.output.append(chunk.data(), got);
  const int status = ::pclose(pipe);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace roridud::testing

// Runs the test `gtestFilter` of this program inside a keyring session (runInKeyringSession) and expects it to pass.
// Without dbus-run-session or gnome-keyring-daemon, or with a daemon that cannot start, the calling test is skipped
// (and fails in CI).
#define RORIDUD_EXPECT_PASSES_IN_KEYRING_SESSION(home, gtestFilter, sessionVariable)                                   \
  do {                                                                                                               \
    if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0 ||                                           \
        std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) {                                       \
      RORIDUD_SKIP_UNLESS_STARTED(                                                                                   \
          "dbus-run-session or gnome-keyring-daemon is not installed (scripts/install-deps installs them)");        \
    }                                                                                                                \
    const auto keyringRun = ::roridud::testing::runInKeyringSession((home), (gtestFilter), (sessionVariable));       \
    if (keyringRun.exitStatus == ::roridud::testing::keyringCannotStart) {                                           \
      RORIDUD_SKIP_UNLESS_STARTED("gnome-keyring-daemon could not start here:\n" << keyringRun.output);              \
    }                                                                                                                \
    EXPECT_EQ(keyringRun.exitStatus, 0) << keyringRun.output;                                                        \
    EXPECT_NE(keyringRun.output.find("[  PASSED  ] 1 test"), std::string::npos) << keyringRun.output;                \
  } while (false)
