#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roridud {

// Turns the byte stream a child writes to its standard output into complete UTF-8 text lines, keeping at most
// `maxLineBytes` of an unfinished line. A line ends at a line feed; one carriage return before it is dropped.
// Empty lines, lines longer than the bound and lines that are not valid UTF-8 are dropped silently, and so is an
// unfinished remainder that grows past the bound; validity is judged per complete line, so a chunk boundary
// inside a character does no harm.
//
// Limits in use: 4 MiB for the Codex app server and the Claude command line, 1 MiB for MCP servers and the
// script provider.
//
// Threading: any thread; `append` and `finish` are serialized by the buffer's own mutex.
class UTF8LineBuffer {
 public:
  explicit UTF8LineBuffer(std::size_t maxLineBytes);

  // The lines the chunk completed, in arrival order.
  [[nodiscard]] std::vector<std::string> append(std::string_view chunk);
  // The unterminated rest as one last line, trimmed of white space at both ends, when it is within the bound,
  // valid UTF-8 and not empty once trimmed; empties the buffer either way.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::mutex lock_;
  std::string pending_;
  const std::size_t maxLineBytes_;
};

}  // namespace roridud
