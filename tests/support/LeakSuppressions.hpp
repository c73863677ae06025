#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace roridud::testing {

// Libraries that keep allocations to the end of a desktop program's process, which LeakSanitizer would report (and,
// as CI runs it, abort on): Qt the D-Bus meta-objects it builds for the tray's StatusNotifierWatcher interface and
// the messages of calls still in flight at a quit, GLib, GIO and libsecret a few bytes per keyring call and an item's
// initialisation a quit abandons, libdbus the pending calls and their timeouts that the accessibility and Qt
// D-Bus libraries still hold at the exit of a long dictation on a loaded machine (hundreds of them, their stacks
// ending inside libdbus). Qt's and libdbus's frames are too short under the fast unwinder
// for anything finer than the library; the program itself never calls libdbus, and a leak of its own code still
// fails.
inline constexpr std::array<std::string_view, 6> kDesktopLibrariesThatKeepAllocations{
    "libQt6DBus.so", "libQt6Core.so", "libglib-2.0.so", "libgio-2.0.so", "libsecret-1.so", "libdbus-1.so"};
inline constexpr std::array<std::string_view, 3> kKeyringLibrariesThatKeepAllocations{
    "libglib-2.0.so", "libgio-2.0.so", "libsecret-1.so"};

// Writes "lsan.supp" in `folder`, letting go of what `libraries` allocate, and answers the LSAN_OPTIONS value that
// reads it.
inline std::string leakSuppressions(const std::filesystem::path& folder,
                                    std::span<const std::string_view> libraries) {
  const std::filesystem::path file = folder / "lsan.supp";
  std::ofstream out(file);
  for (const std::string_view library : libraries) out << "leak:" << library << '\n';
  return "suppressions=" + file.string();
}

}  // namespace roridud::testing
