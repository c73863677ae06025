/*
 * Cuts arriving chunks into lines using two pieces of shared state: the unfinished text in
 * pending_, and discarding_, which makes the next append skip to a line feed first. Whenever
 * discarding_ is set, pending_ is empty. finish resets both, so the buffer can take a fresh
 * stream, while overflowReported_ stays set for the object's life.
 */
#include "agents/process/UTF8LineBuffer.hpp"

#include <cstdio>
#include <utility>

#include "base/Text.hpp"

namespace roridud {

namespace {

std::string_view withoutOneCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

UTF8LineBuffer::UTF8LineBuffer(std::size_t maxLineBytes, OverflowReport report, InvalidLineReport invalid)
    : maxLineBytes_(maxLineBytes), report_(std::move(report)), invalid_(std::move(invalid)) {}

void UTF8LineBuffer::overflowed() {
  if (std::exchange(overflowReported_, true)) return;
  if (report_) {
    report_(maxLineBytes_);
  } else {
    std::fprintf(stderr, "roridud: a child's output line passed %zu bytes and was discarded to its end\n",
                 maxLineBytes_);
  }
}

std::vector<std::string> UTF8LineBuffer::append(std::string_view chunk) {
  const std::lock_guard guard(lock_);
  if (discarding_) {
    const std::size_t lineFeed = chunk.find('\n');
    if (lineFeed == std::string_view::npos) return {};
    chunk.remove_prefix(lineFeed + 1);
    discarding_ = false;
  }
  pending_.append(chunk);
  std::vector<std::string> lines;
  // Lines are cut from a moving start and the consumed prefix is erased once, so a chunk of many short lines
  // costs one pass over its bytes.
  std::size_t start = 0;
  while (true) {
    const std::size_t lineFeed = pending_.find('\n', start);
    if (lineFeed == std::string::npos) {
      if (pending_.size() - start > maxLineBytes_) {
        // Lines already cut from this chunk are still returned. With a bound of 4, "ab\nabcdef"
        // gives "ab" and leaves 6 bytes, which are dropped; a following "gh\nok\n" loses "gh" and
        // gives "ok".
        pending_.clear();
        discarding_ = true;
        overflowed();
      } else {
        pending_.erase(0, start);
      }
      return lines;
    }
    // The view points into pending_, which therefore must not change until the line has been
    // copied into lines.
    const std::string_view candidate =
        withoutOneCarriageReturn(std::string_view(pending_).substr(start, lineFeed - start));
    // Advanced before the checks, so that each continue below moves on to the next line.
    start = lineFeed + 1;
    if (candidate.size() > maxLineBytes_) {
      overflowed();
      continue;
    }
    if (candidate.empty()) continue;
    if (!text::isValidUtf8(candidate)) {
      if (invalid_) invalid_();
      continue;
    }
    lines.emplace_back(candidate);
  }
}

std::optional<std::string> UTF8LineBuffer::finish() {
  const std::lock_guard guard(lock_);
  const std::string rest = std::exchange(pending_, {});
  if (std::exchange(discarding_, false)) return std::nullopt;
  const std::string_view line = withoutOneCarriageReturn(rest);
  if (line.empty() || line.size() > maxLineBytes_ || !text::isValidUtf8(line)) return std::nullopt;
  const std::string_view trimmed = text::trimmed(line);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace roridud
