#pragma once

#include <string>

namespace roridud::testing {

// The exit status of a keyring session script whose daemon could not start.
inline constexpr int keyringCannotStart = 77;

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

}  // namespace roridud::testing
