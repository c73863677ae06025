#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/Bytes.hpp"
#include "foundation/AppProcessMode.hpp"

// The file steps every QA campaign's load shares: the environment's two variables, the owner-only campaign
// directory and its manifest, the binding to the running executable, and the directory's exact listing.
// Documents written once go through qa::WrittenOnceFile (0600 in a 0700 directory of the user, an unnamed file
// synced and linked to its free name), files another part fills are claimed empty with
// SecureLocalFile::claimExclusiveFile, and status files replaced with SecureLocalFile::atomicWrite.
namespace roridud::qa {

// A campaign's own file name: not empty, neither "." nor "..", at most 128 UTF-8 bytes, no "/" and no NUL.
[[nodiscard]] bool validCampaignLeaf(std::string_view name);

struct CampaignManifest {
  std::filesystem::path directory;  // the manifest's parent: the campaign directory
  std::string name;                 // the manifest's own name in it
  Bytes bytes;                      // exactly as read
};

enum class ManifestEntryRefusal {
  disabled,  // the environment lacks the mode's variable (or is empty)
  invalid,   // a wrong value, a relative path, an unfit name, directory or file
};

// The rule a document's file name must meet: each document's own, since only some of them bound its length or
// its letters. Every one of them is also the owner-only layer's leaf name.
using CampaignLeafRule = bool (*)(std::string_view name);

// The one owner-only read of a QA document named by an absolute path: its last component, as written, must meet
// `leafRule` and the owner-only layer's leaf rule; the directory is opened without creating it and must be the
// user's with mode 0700 (never repaired); the file must be regular, the user's, of one link, mode 0600, at most
// `maximumBytes` and unchanged while read. Nothing on any failure; nothing is written.
[[nodiscard]] std::optional<CampaignManifest> readOwnerOnlyDocument(std::string_view absolutePath,
                                                                    std::int64_t maximumBytes,
                                                                    CampaignLeafRule leafRule);
// The same read of `name` in the owner-only `directory`.
[[nodiscard]] std::optional<Bytes> readOwnerOnlyDocument(const std::filesystem::path& directory, std::string_view name,
                                                         std::int64_t maximumBytes);

// The mode's variable must hold exactly "1" and its manifest variable an absolute path whose last component
// meets `leafRule`; the directory is opened without creating it and must be the user's with mode 0700
// (never repaired); the manifest is read through the owner-only read (regular, the user's, one link, 0600, at
// most `maximumBytes`, unchanged while read). Nothing is written.
[[nodiscard]] std::variant<CampaignManifest, ManifestEntryRefusal> readCampaignManifest(
    const ProcessEnvironment& environment, std::string_view modeVariable, std::string_view manifestVariable,
    std::int64_t maximumBytes, CampaignLeafRule leafRule);

// The file that really runs. The first command-line argument names whatever its starter chose (a relative
// name, a link, another file altogether), so the binding digests the kernel's own link to the executable.
[[nodiscard]] std::filesystem::path runningExecutable();

// The SHA-256 of the whole file, read in pieces through one descriptor that must be a regular file; nullopt
// when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> executableDigest(const std::filesystem::path& executable);

// An existing directory that, its links and those of `home` resolved, is the home directory itself or lies below
// it ("/home/al" is not below "/home/a"); the resolved directory, or nullopt. A runner names the folders the QA
// exports write into, and a link planted in the home must not carry them outside it.
[[nodiscard]] std::optional<std::filesystem::path> resolvedDirectoryInHome(const std::filesystem::path& directory,
                                                                           const std::filesystem::path& home);

// True when the directory, reached without following a link at any step, is the user's with mode 0700: what a
// QA output that must not be read or replaced by others may be written into. Never repaired.
[[nodiscard]] bool isOwnerOnlyDirectory(const std::filesystem::path& directory);

// True when `directory` is absolute and the entry itself, a final link not followed, is a directory of the user
// with permission bits exactly 0700: the rule of the runner's fixture directories, which may be reached through
// links the runner chose. Never repaired.
[[nodiscard]] bool isOwnerOnlyDirectoryEntry(const std::filesystem::path& directory);

// True when the owner-only directory holds exactly these names ("." and ".." aside, hidden names and
// subdirectories counted), and no more than `maximumEntries` entries; false on any failure to list.
[[nodiscard]] bool directoryHoldsExactly(const std::filesystem::path& directory, const std::set<std::string>& names,
                                         int maximumEntries);

}  // namespace roridud::qa
