#include "agents/process/UTF8LineBuffer.hpp"

#include "base/Text.hpp"

namespace roridud {

namespace {

std::string_view withoutOneCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

UTF8LineBuffer::UTF8LineBuffer(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

std::vector<std::string> UTF8LineBuffer::append(std::string_view chunk) {
  const std::lock_guard guard(lock_);
  pending_.append(chunk);
  std::vector<std::string> lines;
  // Lines are cut from a moving start and the consumed prefix is erased once, so a chunk of many short lines
  // costs one pass over its bytes.
  std::size_t start = 0;
  while (true) {
    const std::size_t lineFeed = pending_.find('\n', start);
    if (lineFeed == std::string::npos) {
      if (pending_.size() - start > maxLineBytes_) {
        pending_.clear();
      } else {
        pending_.erase(0, start);
      }
      return lines;
    }
    const std::string_view candidate =
        withoutOneCarriageReturn(std::string_view(pending_).substr(start, lineFeed - start));
    start = lineFeed + 1;
    if (candidate.empty() || candidate.size() > maxLineBytes_ || !text::isValidUtf8(candidate)) continue;
    lines.emplace_back(candidate);
  }
}

std::optional<std::string> UTF8LineBuffer::finish() {
  const std::lock_guard guard(lock_);
  const std::string rest = std::exchange(pending_, {});
  const std::string_view line = withoutOneCarriageReturn(rest);
  if (line.empty() || line.size() > maxLineBytes_ || !text::isValidUtf8(line)) return std::nullopt;
  const std::string_view trimmed = text::trimmed(line);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace roridud
