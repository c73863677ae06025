#pragma once

// The files a test or benchmark program names (oracles, fixtures, golden files, the programs built beside it) are
// compiled in relative to the checkout or to the build folder, and made whole here at run time from where the
// running program lies: a compiled-in absolute path made every such unit of a fresh clone a different unit, so
// none of them could come from the compiler cache that another clone of the same commit had filled.
// cmake/RoridudTargets.cmake (`roridud_path_definitions`) writes the definitions that call these.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace roridud::testing {

namespace checkout_paths_detail {

struct Roots {
  std::filesystem::path build;
  std::filesystem::path checkout;
};

// The build folder is the nearest folder above the program that holds CMakeCache.txt; the checkout is the one
// that cache was configured from.
inline Roots findRoots() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("the running program's path cannot be read: " + error.message());
  for (std::filesystem::path folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    std::ifstream cache(folder / "CMakeCache.txt");
    if (cache) {
      constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);) {
        if (line.starts_with(key)) return Roots{folder, line.substr(key.size())};
      }
      throw std::runtime_error((folder / "CMakeCache.txt").string() + " names no source folder");
    }
    if (folder == folder.root_path()) break;
  }
  throw std::runtime_error("no build folder holds " + program.string());
}

inline const Roots& roots() {
  static const Roots found = findRoots();
  return found;
}

// Callers keep the text as a C string for as long as the program runs, as they kept the literal it replaces;
// each path is made once.
inline const char* kept(const std::filesystem::path& root, const char* relative) {
  static std::mutex mutex;
  static std::set<std::string> texts;
  std::string whole = (*relative == '\0' ? root : root / relative).string();
  std::lock_guard lock(mutex);
  return texts.insert(std::move(whole)).first->c_str();
}

}  // namespace checkout_paths_detail

// A file or folder of the checkout the program was built from, named relative to it ("" for the checkout).
inline const char* checkoutPath(const char* relative) {
  return checkout_paths_detail::kept(checkout_paths_detail::roots().checkout, relative);
}

// A file or folder of the build folder the program lies in, named relative to it ("" for the build folder).
inline const char* buildPath(const char* relative) {
  return checkout_paths_detail::kept(checkout_paths_detail::roots().build, relative);
}

}  // namespace roridud::testing
