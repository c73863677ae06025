#pragma once

// The shell blocks of a user's page (README.md, docs/user/*.md), for the tests that follow a page literally: they
// run what the page shows, as written, instead of retyping the commands, so that a page that drifts from the
// program fails its test. A shell block is a fenced block (three or more backticks or tildes) whose info string's
// first word is "sh", "bash", "shell" or "console"; a "console" block's commands are its lines that begin "$ "
// (the prompt taken off), the rest being the output the page shows. Blocks of any other language (the page's
// example files) are returned by `fencedBlocks` under their language.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace roridud::testing {

struct MarkdownBlock {
  // The info string's first word ("" when none).
  std::string language;
  // The block's lines, each ending in a line feed, without the fences.
  std::string text;
  // The line of the page (from 1) its opening fence is on.
  std::size_t line = 0;
};

// Every fenced block of `page`, in order. An unterminated block runs to the end of the page, as Markdown reads it.
inline std::vector<MarkdownBlock> fencedBlocks(std::string_view page) {
  std::vector<MarkdownBlock> blocks;
  MarkdownBlock* open = nullptr;
  std::string fence;
  std::size_t number = 0;
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t end = page.find('\n', at);
    const std::string_view line = page.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? page.size() : end + 1;
    ++number;
    // A fence may be indented by up to three spaces.
    std::size_t indent = 0;
    while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
    const std::string_view rest = line.substr(indent);
    if (open != nullptr) {
      const std::size_t run = rest.find_first_not_of(fence.front());
      const std::string_view after = rest.substr(run == std::string_view::npos ? rest.size() : run);
      if (indent < 4 && rest.starts_with(fence) && after.find_first_not_of(" \t") == std::string_view::npos) {
        open = nullptr;
        continue;
      }
      open->text.append(line).push_back('\n');
      continue;
    }
    if (indent >= 4 || rest.size() < 3 || (rest[0] != '`' && rest[0] != '~')) continue;
    const std::size_t run = rest.find_first_not_of(rest[0]);
    const std::size_t length = run == std::string_view::npos ? rest.size() : run;
    if (length < 3) continue;
    fence.assign(length, rest[0]);
    std::string_view info = rest.substr(length);
    // A backtick fence's info string holds no backtick (that is inline code).
    if (rest[0] == '`' && info.find('`') != std::string_view::npos) continue;
    const std::size_t first = info.find_first_not_of(" \t");
    info = first == std::string_view::npos ? std::string_view{} : info.substr(first);
    const std::size_t word = info.find_first_of(" \t{");
    blocks.push_back({std::string(info.substr(0, word)), {}, number});
    open = &blocks.back();
  }
  return blocks;
}

// The commands of every shell block of `page`, in order, one string per block.
inline std::vector<std::string> markdownShellBlocks(std::string_view page) {
  std::vector<std::string> commands;
  for (const MarkdownBlock& block : fencedBlocks(page)) {
    if (block.language == "sh" || block.language == "bash" || block.language == "shell") {
      commands.push_back(block.text);
    } else if (block.language == "console") {
      std::string typed;
      for (std::size_t at = 0; at < block.text.size();) {
        const std::size_t end = block.text.find('\n', at);
        const std::string_view line(block.text.data() + at, end - at);
        at = end + 1;
        if (line.starts_with("$ ")) typed.append(line.substr(2)).push_back('\n');
      }
      commands.push_back(std::move(typed));
    }
  }
  return commands;
}

// The blocks of `page` in `language` ("json", ...), in order.
inline std::vector<MarkdownBlock> markdownBlocksIn(std::string_view page, std::string_view language) {
  std::vector<MarkdownBlock> found;
  for (MarkdownBlock& block : fencedBlocks(page)) {
    if (block.language == language) found.push_back(std::move(block));
  }
  return found;
}

// The page at `path`, whole; throws when it cannot be read.
inline std::string readMarkdownPage(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace roridud::testing
