/*
 * Opens a path by walking it from the root, holding only the descriptor of the directory reached
 * so far and opening the next name relative to it. The separate resolver does follow links, but it
 * returns text, not a descriptor.
 */
#include "mcp/policy/MCPExactLaunchPath.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <memory>

#include "base/SecureLocalFile.hpp"
#include "mcp/policy/MCPConnectionValueChecks.hpp"

namespace roridud {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

}  // namespace

UniqueDescriptor MCPExactLaunchPath::open(std::string_view path, bool finalMustBeDirectory) {
  if (!MCPConnectionValueChecks::validCanonicalAbsolutePath(path)) return {};
  if (path == "/" && !finalMustBeDirectory) return {};
  UniqueDescriptor current(SecureLocalFile::openNoWait(AT_FDCWD, "/", kDirectoryFlags));
  if (!current.valid() || path == "/") return current;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    const std::string piece(path.substr(start, last ? std::string_view::npos : end - start));
    const int flags = last && !finalMustBeDirectory ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC : kDirectoryFlags;
    // The parent is still open while the child is opened relative to it; the assignment then
    // replaces it. For "/usr/bin/x", "usr" and "bin" open as directories and "x" with the final
    // flags.
    current = UniqueDescriptor(SecureLocalFile::openNoWait(current.get(), piece.c_str(), flags));
    if (!current.valid() || last) return current;
    start = end + 1;
  }
}

std::optional<std::string> MCPExactLaunchPath::canonicalRealPath(std::string_view path) {
  // An embedded NUL would end the text early at c_str(), so realpath would resolve a shorter path
  // than the one given.
  if (path.empty() || path.front() != '/' || path.size() > 1024 || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string text(path);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved || resolved.get()[0] != '/') return std::nullopt;
  std::string canonical(resolved.get());
  // The reviewed paths are bounded alike: a longer one could never match a record.
  if (canonical.size() > 1024) return std::nullopt;
  return canonical;
}

}  // namespace roridud
