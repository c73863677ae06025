#include "platform/linux/files/XdgDesktopEntries.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/Text.hpp"

namespace roridud {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".desktop";

// XDG says a relative folder is invalid and must be ignored.
std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    folders.push_back(fs::path(dataHome) / "applications");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folders.push_back(fs::path(home) / ".local" / "share" / "applications");
  }
  const char* listed = std::getenv("XDG_DATA_DIRS");
  const std::string_view dataDirs = listed != nullptr && listed[0] != '\0' ? listed : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dataDirs.size()) {
    const std::size_t colon = std::min(dataDirs.find(':', start), dataDirs.size());
    const std::string_view folder = dataDirs.substr(start, colon - start);
    if (!folder.empty() && folder.front() == '/') folders.push_back(fs::path(folder) / "applications");
    start = colon + 1;
  }
  return folders;
}

// What an index was read from: a digest (FNV-1a) of every folder and entry file with its size and last change.
// A folder's own time alone would miss a file added in the same tick of the file system's coarse clock as the
// last look.
using Signature = std::uint64_t;

void mix(Signature& signature, std::string_view bytes) {
  for (const char c : bytes) {
    signature ^= static_cast<unsigned char>(c);
    signature *= 1099511628211ULL;
  }
  signature ^= 0xFF;
  signature *= 1099511628211ULL;
}

void addPath(Signature& signature, const fs::path& path) {
  std::error_code error;
  const auto changed = fs::last_write_time(path, error);
  const std::int64_t time = error ? -1 : static_cast<std::int64_t>(changed.time_since_epoch().count());
  const std::uintmax_t size = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
  mix(signature, path.string());
  mix(signature, std::to_string(time) + ":" + std::to_string(error ? 0 : size));
}

Signature signatureOf(const std::vector<fs::path>& folders) {
  Signature signature = 14695981039346656037ULL;
  for (const fs::path& folder : folders) {
    addPath(signature, folder);
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (it->is_directory(error) || it->path().filename().string().ends_with(kSuffix)) addPath(signature, it->path());
    }
  }
  return signature;
}

std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start < value.size()) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    if (const std::string_view item = text::trimmed(value.substr(start, end - start)); !item.empty()) {
      items.push_back(item);
    }
    start = end + 1;
  }
  return items;
}

struct Entry {
  bool browser = false;
  std::optional<std::string> windowClass;
};

// The "[Desktop Entry]" group's categories, link handlers and window class; the other groups (actions) are not
// the application's.
Entry parse(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string contents(XdgDesktopEntries::kMaximumFileBytes, '\0');
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  Entry entry;
  bool inMainGroup = false;
  std::size_t start = 0;
  while (start < contents.size()) {
    const std::size_t end = std::min(contents.find('\n', start), contents.size());
    const std::string_view line = text::trimmed(std::string_view(contents).substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    const std::string_view key = text::trimmed(line.substr(0, equals));
    const std::string_view value = text::trimmed(line.substr(equals + 1));
    if (key == "Categories") {
      for (const std::string_view category : listItems(value)) entry.browser = entry.browser || category == "WebBrowser";
    } else if (key == "MimeType") {
      for (const std::string_view type : listItems(value)) {
        const std::string lowered = text::lowercased(type);
        entry.browser = entry.browser || lowered == "x-scheme-handler/http" || lowered == "x-scheme-handler/https";
      }
    } else if (key == "StartupWMClass" && !value.empty()) {
      entry.windowClass = std::string(value);
    }
  }
  return entry;
}

struct EntryNames {
  // The lower-cased ids and window classes of every entry that is a web browser.
  std::set<std::string> browsers;
  // Every entry's lower-cased id and window class to its id; an earlier folder's entry keeps its names.
  std::map<std::string, std::string> ids;
};

EntryNames entryNames(const std::vector<fs::path>& folders) {
  EntryNames names;
  std::size_t read = 0;
  for (const fs::path& folder : folders) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end && read < XdgDesktopEntries::kMaximumEntries; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(kSuffix) || !it->is_regular_file(error)) continue;
      ++read;
      const Entry entry = parse(it->path());
      std::string id = it->path().lexically_relative(folder).string();
      id.resize(id.size() - kSuffix.size());
      for (char& c : id) {
        if (c == '/') c = '-';
      }
      names.ids.emplace(text::lowercased(id), id);
      if (entry.windowClass) names.ids.emplace(text::lowercased(*entry.windowClass), id);
      if (!entry.browser) continue;
      names.browsers.insert(text::lowercased(id));
      if (entry.windowClass) names.browsers.insert(text::lowercased(*entry.windowClass));
    }
  }
  return names;
}

struct Index {
  std::mutex mutex;
  std::optional<Signature> readFrom;
  std::shared_ptr<const XdgDesktopEntries> entries;
};

Index& index() {
  static auto* shared = new Index();
  return *shared;
}

}  // namespace

std::shared_ptr<const XdgDesktopEntries> XdgDesktopEntries::current() {
  const std::vector<fs::path> folders = applicationFolders();
  const Signature signature = signatureOf(folders);
  Index& shared = index();
  const std::lock_guard lock(shared.mutex);
  if (shared.readFrom != signature || shared.entries == nullptr) {
    EntryNames names = entryNames(folders);
    shared.entries = std::make_shared<const XdgDesktopEntries>(std::move(names.browsers), std::move(names.ids));
    shared.readFrom = signature;
  }
  return shared.entries;
}

bool XdgDesktopEntries::declaresWebBrowser(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (!name.empty() && browsers_.contains(text::lowercased(name))) return true;
  }
  return false;
}

std::optional<std::string> XdgDesktopEntries::desktopFileID(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (const auto found = desktopFileIDs_.find(text::lowercased(name)); found != desktopFileIDs_.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

}  // namespace roridud
