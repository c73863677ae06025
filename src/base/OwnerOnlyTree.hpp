#pragma once

#include <filesystem>
#include <vector>

namespace roridud {

// Takes the group's and everyone's permission bits off every folder and regular file at and under `root` that
// this user owns (a file of 0644 becomes 0600, a folder of 0755 0700), so that what a program is about to write
// into files made before it ran, at an earlier umask, is the user's alone. Links are never followed below `root`;
// what this user may not change is left as it is. Returns the folders and files at and under `root` that others
// may still read and reach (every folder on the way from `root` open to them): another user's, or one whose mode
// could not be changed. Nothing when `root` does not exist.
// Threading: any thread; it blocks on the file system for as long as the walk takes.
[[nodiscard]] std::vector<std::filesystem::path> narrowTreeToOwner(const std::filesystem::path& root);

}  // namespace roridud
