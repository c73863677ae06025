/*
 * Helpers that prepare and inspect files with plain streams and system calls, so results can be
 * checked without going through the layer under test.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/Bytes.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud::testing {

// Expects `statement` to throw the given SecureLocalFileError case.
#define EXPECT_FILE_ERROR(statement, expected)                                     \
  do {                                                                             \
    try {                                                                          \
      statement;                                                                   \
      ADD_FAILURE() << "no error thrown, expected " << describe(expected);         \
    } catch (const ::roridud::SecureLocalFileFailure& failure) {                   \
      EXPECT_EQ(failure.code(), expected) << failure.message();                    \
    }                                                                              \
  } while (false)

inline void writePlainFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
  {
    // The inner block closes and flushes the stream before the mode is set; chmod is needed
    // because the mode of a new file otherwise depends on the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string contentOf(const std::filesystem::path& path) {
  // A missing file also reads as "", so an empty result does not prove that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t modeOf(const std::filesystem::path& path) {
  // lstat reports on a link itself and not on its target. The zeroed struct makes a failed call
  // come out as mode 0.
  struct stat status{};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 0777;
}

// The uid that owns files "of another user": root can hand a file to nobody; anyone else cannot.
constexpr uid_t kNobody = 65534;
inline bool canChownToAnotherUser() { return ::geteuid() == 0; }

}  // namespace roridud::testing
