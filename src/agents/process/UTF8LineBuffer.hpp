#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roridud {

// Turns the byte stream a child writes to its standard output into complete UTF-8 text lines, keeping at most
// `maxLineBytes` of an unfinished line. A line ends at a line feed; one carriage return before it is dropped.
// Empty lines and lines that are not valid UTF-8 are dropped silently; validity is judged per complete line, so a
// chunk boundary inside a character does no harm. A line longer than the bound is dropped whole: once an
// unfinished remainder grows past the bound it is emptied and every byte up to the next line feed is discarded
// too, so the tail of an over-long line never comes out as a line of its own (a record written at the end of a
// long line is never read). The first overflow of a buffer is reported once, through `OverflowReport`.
//
// Limits in use: 4 MiB for the Codex app server and the Claude command line, 1 MiB for MCP servers and the
// script provider.
//
// Threading: any thread; `append` and `finish` are serialized by the buffer's own mutex.
class UTF8LineBuffer {
 public:
  // Called once, on the appending thread under the buffer's lock, at the first line that passes the bound.
  using OverflowReport = std::function<void(std::size_t maxLineBytes)>;

  // Called on the appending thread under the buffer's lock for each complete line skipped as invalid UTF-8.
  using InvalidLineReport = std::function<void()>;

  // Without a report the first overflow is written as one line to the standard error.
  explicit UTF8LineBuffer(std::size_t maxLineBytes, OverflowReport report = {}, InvalidLineReport invalid = {});

  // The lines the chunk completed, in arrival order.
  [[nodiscard]] std::vector<std::string> append(std::string_view chunk);
  // The unterminated rest as one last line, trimmed of white space at both ends, when it is within the bound,
  // valid UTF-8, not empty once trimmed and not the tail of an over-long line; empties the buffer either way.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::mutex lock_;
  std::string pending_;
  const std::size_t maxLineBytes_;
  // The bytes up to the next line feed belong to a line that passed the bound.
  bool discarding_ = false;
  bool overflowReported_ = false;
  OverflowReport report_;
  InvalidLineReport invalid_;

  void overflowed();
};

}  // namespace roridud
