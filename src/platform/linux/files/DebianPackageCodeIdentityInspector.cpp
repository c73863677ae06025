#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/Sha256Hex.hpp"

namespace roridud {

namespace {

struct EditorProcessGeneration {
  std::uint32_t userID = 0;
  std::uint64_t startTicks = 0;
  std::string bootID;
  friend bool operator==(const EditorProcessGeneration&, const EditorProcessGeneration&) = default;
};

struct EditorFileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanoseconds = 0;
  friend auto operator<=>(const EditorFileKey&, const EditorFileKey&) = default;
};

EditorFileKey editorFileKeyOf(const struct stat& status) {
  return EditorFileKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                       static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                       static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

bool ownedByRootAndNotShared(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Read with plain system calls: a delivery looks at its target's process a dozen times, and each look reads
// several of its files.
std::optional<std::string> readEditorTextFile(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::string contents;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0) {
      ::close(descriptor);
      return std::nullopt;
    }
    if (count == 0) break;
    contents.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return contents;
}

// The boot's identity never changes while this process runs.
const std::optional<std::string>& editorBootID() {
  static const std::optional<std::string> bootID = []() -> std::optional<std::string> {
    const auto text = readEditorTextFile("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    if (line.empty()) return std::nullopt;
    return line;
  }();
  return bootID;
}

std::optional<EditorProcessGeneration> editorProcessGeneration(std::int32_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid);
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) return std::nullopt;
  const auto stat = readEditorTextFile(directory + "/stat");
  const auto& bootID = editorBootID();
  if (!stat || !bootID) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::string_view field;
  // After ')' come field 3 (state) onwards; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  EditorProcessGeneration generation;
  generation.userID = status.st_uid;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), generation.startTicks);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  generation.bootID = *bootID;
  if (generation.startTicks == 0) return std::nullopt;
  return generation;
}

void appendEditorUInt64(Bytes& data, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendEditorLengthPrefixed(Bytes& data, ByteView bytes) {
  appendEditorUInt64(data, bytes.size());
  data.insert(data.end(), bytes.begin(), bytes.end());
}

struct EditorFileDigests {
  crypto::Digest sha256{};
  std::string md5Hex;
};

// Both digests from one read of the open file.
std::optional<EditorFileDigests> digestEditorFile(int descriptor) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  crypto::Sha256Hasher sha256;
  std::array<std::uint8_t, 65536> buffer{};
  off_t offset = 0;
  for (;;) {
    const ssize_t count = ::pread(descriptor, buffer.data(), buffer.size(), offset);
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    offset += count;
    const ByteView chunk(buffer.data(), static_cast<std::size_t>(count));
    sha256.update(chunk);
    if (EVP_DigestUpdate(md5.get(), chunk.data(), chunk.size()) != 1) return std::nullopt;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md5Bytes{};
  unsigned int md5Length = 0;
  if (EVP_DigestFinal_ex(md5.get(), md5Bytes.data(), &md5Length) != 1) return std::nullopt;
  EditorFileDigests digests;
  digests.sha256 = sha256.finish();
  digests.md5Hex = hex::encode(ByteView(md5Bytes.data(), md5Length));
  return digests;
}


// Variables through which a process's environment makes the dynamic loader or a toolkit load code of someone's
// choosing into it. A name ending in '*' stands for every name with that prefix.
constexpr std::array<std::string_view, 21> kCodeLoadingVariables = {
    "LD_*",          "GTK_MODULES",       "GTK3_MODULES",         "GTK_PATH",
    "GTK_EXE_PREFIX", "GTK_IM_MODULE_FILE", "GTK_DATA_PREFIX",     "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR", "GDK_PIXBUF_MODULEDIR", "GDK_PIXBUF_MODULE_FILE", "GI_TYPELIB_PATH",
    "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH", "QT_PLUGIN_PATH",   "QT_QPA_PLATFORM_PLUGIN_PATH",
    "PYTHONPATH",     "PYTHONHOME",        "PYTHONSTARTUP",        "PERL5LIB",
    "GCONV_PATH"};

bool namesCodeLoadingVariable(std::string_view name) {
  return std::any_of(kCodeLoadingVariables.begin(), kCodeLoadingVariables.end(), [name](std::string_view pattern) {
    if (pattern.back() == '*') return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    return name == pattern;
  });
}

// Whether the environment the process started with is readable and names no code-loading variable. An empty
// one is refused too: it is what a process shows while the kernel is still setting up its exec, before its
// loader has run.
bool editorEnvironmentIsClean(const std::optional<std::string>& environment) {
  if (!environment || environment->empty()) return false;
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (namesCodeLoadingVariable(entry.substr(0, entry.find('=')))) return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// One file mapped executable into a process, as /proc/PID/maps names it.
struct EditorCodeMapping {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The files mapped executable into the process; nullopt when the maps cannot be read. Anonymous executable
// memory (the vDSO, a JIT) carries no file and is not listed.
std::optional<std::vector<EditorCodeMapping>> editorCodeMappings(std::int32_t pid) {
  const auto maps = readEditorTextFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return std::nullopt;
  std::vector<EditorCodeMapping> mappings;
  std::string_view rest(*maps);
  // Splits off the next field separated by spaces.
  const auto next = [](std::string_view& line) {
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
      line = {};
      return std::string_view();
    }
    line.remove_prefix(begin);
    const auto end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
  };
  const auto hexadecimal = [](std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
  };
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty()) continue;
    // address perms offset major:minor inode [path]
    const std::string_view range = next(line);
    const std::string_view permissions = next(line);
    const std::string_view offset = next(line);
    const std::string_view device = next(line);
    const std::string_view inodeText = next(line);
    std::uint64_t inode = 0;
    const auto [inodeEnd, inodeError] = std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode);
    if (range.empty() || offset.empty() || inodeError != std::errc() ||
        inodeEnd != inodeText.data() + inodeText.size()) {
      return std::nullopt;
    }
    if (permissions.size() < 3 || permissions[2] != 'x' || inode == 0) continue;
    const auto colon = device.find(':');
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    if (colon == std::string_view::npos || !hexadecimal(device.substr(0, colon), major) ||
        !hexadecimal(device.substr(colon + 1), minor)) {
      return std::nullopt;
    }
    const auto pathStart = line.find_first_not_of(' ');
    EditorCodeMapping mapping;
    mapping.device = makedev(major, minor);
    mapping.inode = inode;
    mapping.path = pathStart == std::string_view::npos ? std::string() : std::string(line.substr(pathStart));
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

// The names dpkg may record for an installed file: its own, and on a merged-/usr system the root-level alias
// (/lib/x.so for /usr/lib/x.so) through which packages still list it.
std::vector<std::string> packagedNamesOf(const std::string& path) {
  std::vector<std::string> names{path};
  constexpr std::string_view usr = "/usr/";
  if (path.rfind(usr, 0) == 0) {
    const std::string alias = "/" + path.substr(usr.size());
    const std::string top = alias.substr(0, alias.find('/', 1));
    std::error_code error;
    if (std::filesystem::is_symlink(top, error) &&
        std::filesystem::canonical(top, error) == std::filesystem::path("/usr" + top)) {
      names.push_back(alias);
    }
  }
  return names;
}

}  // namespace

struct DebianPackageCodeIdentityInspector::Impl {
  std::vector<std::filesystem::path> allowList;
  std::filesystem::path packageDatabase;
  std::mutex mutex;
  // A file identity whose package check passed, with its SHA-256; failures are not cached.
  std::map<std::tuple<std::string, EditorFileKey>, crypto::Digest> verified;
  // Mapped code files found root-owned and listed by a package; failures are not cached.
  std::set<std::tuple<std::string, EditorFileKey>> packagedCode;

  // A process proven whole: its identity (pid, start, executable, the environment it started with) and the code
  // files it had mapped then. The same process with no other code mapped since keeps its digest without walking
  // every library's directories again, which costs thousands of file-status calls per look.
  struct ProvenProcess {
    EditorProcessGeneration generation;
    std::string executable;
    std::uint64_t executableDevice = 0;
    std::uint64_t executableInode = 0;
    crypto::Digest environment{};
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> code;
    std::string digest;
  };
  std::map<std::int32_t, ProvenProcess> proven;  // guarded by mutex
  static constexpr std::size_t kProvenProcessLimit = 32;

  bool allowed(const std::string& path) const {
    return std::find(allowList.begin(), allowList.end(), std::filesystem::path(path)) != allowList.end();
  }

  // The MD5 that an installed package recorded for `path`, or nullopt when no package lists it.
  std::optional<std::string> recordedMd5(const std::string& path) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(packageDatabase, error)) {
      if (entry.path().extension() != ".list") continue;
      const auto listing = readEditorTextFile(entry.path());
      if (!listing || ("\n" + *listing).find("\n" + path + "\n") == std::string::npos) continue;
      auto sums = entry.path();
      sums.replace_extension(".md5sums");
      const auto recorded = readEditorTextFile(sums);
      if (!recorded) continue;
      std::istringstream lines(*recorded);
      std::string line;
      const std::string relative = path.substr(1);
      while (std::getline(lines, line)) {
        const auto separator = line.find("  ");
        if (separator != std::string::npos && line.substr(separator + 2) == relative) return line.substr(0, separator);
      }
    }
    return std::nullopt;
  }

  // Which of `names` some installed package lists, from one pass over the package database.
  std::unordered_set<std::string> listedByPackages(const std::unordered_set<std::string>& names) const {
    std::unordered_set<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(packageDatabase, error)) {
      if (found.size() == names.size()) break;
      if (entry.path().extension() != ".list") continue;
      const auto listing = readEditorTextFile(entry.path());
      if (!listing) continue;
      std::istringstream lines(*listing);
      std::string line;
      while (std::getline(lines, line)) {
        if (names.count(line) != 0) found.insert(line);
      }
    }
    return found;
  }

  // Every file mapped executable into the process is still the file its path names, root-owned and not writable
  // by group or others, in root-owned directories, and listed by an installed package: foreign code loaded by
  // any means (a preload, a module path, dlopen of a private file, a file deleted after mapping) refuses.
  bool codeIsPackaged(const std::vector<EditorCodeMapping>& mappings) {
    std::vector<std::tuple<std::string, EditorFileKey>> unverified;
    for (const EditorCodeMapping& mapping : mappings) {
      struct stat status {};
      if (mapping.path.empty() || mapping.path.front() != '/' || ::lstat(mapping.path.c_str(), &status) != 0 ||
          !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_dev) != mapping.device ||
          static_cast<std::uint64_t>(status.st_ino) != mapping.inode || !ownedByRootAndNotShared(status) ||
          !directoriesAreRootOwned(mapping.path)) {
        return false;
      }
      std::tuple<std::string, EditorFileKey> key{mapping.path, editorFileKeyOf(status)};
      std::lock_guard lock(mutex);
      if (packagedCode.count(key) == 0) unverified.push_back(std::move(key));
    }
    if (unverified.empty()) return true;
    std::unordered_set<std::string> wanted;
    for (const auto& key : unverified) {
      for (std::string& name : packagedNamesOf(std::get<0>(key))) wanted.insert(std::move(name));
    }
    const auto listed = listedByPackages(wanted);
    for (const auto& key : unverified) {
      const auto names = packagedNamesOf(std::get<0>(key));
      if (std::none_of(names.begin(), names.end(), [&](const std::string& name) { return listed.count(name) != 0; })) {
        return false;
      }
    }
    std::lock_guard lock(mutex);
    packagedCode.insert(unverified.begin(), unverified.end());
    return true;
  }

  static bool directoriesAreRootOwned(const std::filesystem::path& file) {
    for (auto directory = file.parent_path();; directory = directory.parent_path()) {
      struct stat status {};
      if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !ownedByRootAndNotShared(status)) {
        return false;
      }
      if (directory == directory.root_path()) return true;
    }
  }

  // The executable's digest input fields, or nullopt when any check fails.
  std::optional<Bytes> executableFields(std::int32_t pid, std::string& resolvedPath) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    // A replaced or deleted executable reads as "<path> (deleted)": never on the allow-list.
    if (error || !allowed(target.string())) return std::nullopt;
    resolvedPath = target.string();
    // The running file itself, not whatever the path names now.
    const int running = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (running < 0) return std::nullopt;
    struct stat runningStatus {};
    struct stat pathStatus {};
    const bool statted = ::fstat(running, &runningStatus) == 0 && ::lstat(resolvedPath.c_str(), &pathStatus) == 0;
    if (!statted || !S_ISREG(runningStatus.st_mode) || !ownedByRootAndNotShared(runningStatus) ||
        runningStatus.st_dev != pathStatus.st_dev || runningStatus.st_ino != pathStatus.st_ino ||
        !directoriesAreRootOwned(resolvedPath)) {
      ::close(running);
      return std::nullopt;
    }
    const EditorFileKey key = editorFileKeyOf(runningStatus);
    std::optional<crypto::Digest> sha256;
    {
      std::lock_guard lock(mutex);
      if (const auto found = verified.find({resolvedPath, key}); found != verified.end()) sha256 = found->second;
    }
    if (!sha256) {
      const auto digests = digestEditorFile(running);
      struct stat after {};
      const bool unchanged = ::fstat(running, &after) == 0 && editorFileKeyOf(after) == key;
      const auto recorded = digests && unchanged ? recordedMd5(resolvedPath) : std::nullopt;
      if (!recorded || *recorded != digests->md5Hex) {
        ::close(running);
        return std::nullopt;
      }
      sha256 = digests->sha256;
      std::lock_guard lock(mutex);
      verified.insert_or_assign({resolvedPath, key}, *sha256);
    }
    ::close(running);
    Bytes fields;
    appendEditorUInt64(fields, key.device);
    appendEditorUInt64(fields, key.inode);
    appendEditorUInt64(fields, key.size);
    appendEditorUInt64(fields, static_cast<std::uint64_t>(key.mtimeSeconds));
    appendEditorUInt64(fields, static_cast<std::uint64_t>(key.mtimeNanoseconds));
    appendEditorLengthPrefixed(fields, *sha256);
    return fields;
  }
};

std::vector<std::filesystem::path> DebianPackageCodeIdentityInspector::systemEditors() {
  return {"/usr/bin/gnome-text-editor", "/usr/bin/gedit", "/usr/bin/kate",  "/usr/bin/kwrite",
          "/usr/bin/mousepad",          "/usr/bin/pluma", "/usr/bin/xed"};
}

DebianPackageCodeIdentityInspector::DebianPackageCodeIdentityInspector(
    std::vector<std::filesystem::path> additionalEditors, std::filesystem::path packageDatabase)
    : impl_(std::make_unique<Impl>()) {
  impl_->allowList = systemEditors();
  impl_->allowList.insert(impl_->allowList.end(), additionalEditors.begin(), additionalEditors.end());
  impl_->packageDatabase = std::move(packageDatabase);
}

DebianPackageCodeIdentityInspector::~DebianPackageCodeIdentityInspector() = default;

bool DebianPackageCodeIdentityInspector::isTrustedApplication(const std::optional<std::string>& bundleID) const {
  return bundleID && impl_->allowed(*bundleID);
}

std::optional<std::string> DebianPackageCodeIdentityInspector::identityDigest(std::int32_t pid) const {
  if (pid < 1) return std::nullopt;
  const auto before = editorProcessGeneration(pid);
  if (!before) return std::nullopt;
  const std::string directory = "/proc/" + std::to_string(pid);
  std::error_code error;
  const std::string executable = std::filesystem::read_symlink(directory + "/exe", error).string();
  struct stat running {};
  if (error || ::stat((directory + "/exe").c_str(), &running) != 0) return std::nullopt;
  const auto environment = readEditorTextFile(directory + "/environ");
  const auto mappings = editorCodeMappings(pid);
  if (!environment || !mappings) return std::nullopt;
  const crypto::Digest environmentDigest = crypto::sha256(asBytes(*environment));
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> code;
  for (const EditorCodeMapping& mapping : *mappings) code.emplace(mapping.path, mapping.device, mapping.inode);
  const auto sameIdentity = [&](const Impl::ProvenProcess& known) {
    return known.generation == *before && known.executable == executable &&
           known.executableDevice == static_cast<std::uint64_t>(running.st_dev) &&
           known.executableInode == static_cast<std::uint64_t>(running.st_ino) && known.environment == environmentDigest;
  };
  const auto sameProcess = [&](const Impl::ProvenProcess& known) {
    return sameIdentity(known) && std::includes(known.code.begin(), known.code.end(), code.begin(), code.end());
  };

  std::optional<std::string> digest;
  {
    std::lock_guard lock(impl_->mutex);
    if (const auto found = impl_->proven.find(pid); found != impl_->proven.end() && sameProcess(found->second)) {
      digest = found->second.digest;
    }
  }
  if (!digest) {
    std::string resolvedPath;
    const auto fields = impl_->executableFields(pid, resolvedPath);
    if (!fields || resolvedPath != executable) return std::nullopt;
    // The executable is the least of the code: its libraries, and whatever its environment makes it load, run
    // with the same rights.
    if (!editorEnvironmentIsClean(environment) || !impl_->codeIsPackaged(*mappings)) return std::nullopt;

    Bytes input;
    const ByteView label = asBytes(kDigestDomainLabel);
    input.insert(input.end(), label.begin(), label.end());
    appendEditorLengthPrefixed(input, asBytes(resolvedPath));
    appendEditorUInt64(input, before->userID);
    appendEditorUInt64(input, before->startTicks);
    appendEditorLengthPrefixed(input, asBytes(before->bootID));
    input.insert(input.end(), fields->begin(), fields->end());
    digest = crypto::sha256Hex(input);
  }
  // The process must not have been replaced while it was inspected: neither by another process under its pid nor
  // by another program in it (an exec keeps the pid and the start time).
  const auto after = editorProcessGeneration(pid);
  struct stat runningAfter {};
  if (!after || !(*after == *before) || ::stat((directory + "/exe").c_str(), &runningAfter) != 0 ||
      runningAfter.st_dev != running.st_dev || runningAfter.st_ino != running.st_ino) {
    return std::nullopt;
  }
  std::lock_guard lock(impl_->mutex);
  auto& proven = impl_->proven;
  if (const auto known = proven.find(pid); known != proven.end() && sameIdentity(known->second)) {
    // Code the process has unmapped since (a plugin or library closed again) was proven while it was mapped: it
    // stays in the record, so that mapping it again, or a look that found fewer mappings, is no new proof. The
    // record kept only what one look saw, and each such look walked every library's directories once more.
    known->second.code.insert(code.begin(), code.end());
    return digest;
  }
  if (proven.count(pid) == 0 && proven.size() >= Impl::kProvenProcessLimit) {
    // Gone processes go first; otherwise any one, as the map orders them.
    auto gone = std::find_if(proven.begin(), proven.end(), [](const auto& entry) {
      const auto generation = editorProcessGeneration(entry.first);
      return !generation || !(*generation == entry.second.generation);
    });
    proven.erase(gone != proven.end() ? gone : proven.begin());
  }
  proven.insert_or_assign(pid, Impl::ProvenProcess{*before, executable, static_cast<std::uint64_t>(running.st_dev),
                                                   static_cast<std::uint64_t>(running.st_ino), environmentDigest,
                                                   std::move(code), *digest});
  return digest;
}

}  // namespace roridud
