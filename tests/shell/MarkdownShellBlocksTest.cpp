#include "support/MarkdownShellBlocks.hpp"

#include <gtest/gtest.h>

namespace roridud::testing {
namespace {

// The page shapes a user's page uses: the shell languages, a console block's prompt lines, a longer fence holding
// a shorter one, an indented fence, inline code that looks like a fence, and an example file in another language.
TEST(MarkdownShellBlocks, TakesTheShellBlocksOfAPageAsWritten) {
  const std::string page =
      "Intro ```sh not a block```\n"
      "```sh\n"
      "mkdir -p ~/.config/roridud\n"
      "```\n"
      "```json\n"
      "{\"version\": 1}\n"
      "```\n"
      "  ~~~bash title=x\n"
      "echo one\n"
      "  ```\n"
      "echo two\n"
      "~~~\n"
      "````shell\n"
      "cat <<'EOF'\n"
      "```\n"
      "EOF\n"
      "````\n"
      "```console\n"
      "$ roridud --mcp-digest x\n"
      "{\"printed\": true}\n"
      "$ echo done\n"
      "```\n"
      "    ```sh\n"
      "    indented four: code, not a fence\n"
      "```text\n"
      "never closed\n";
  EXPECT_EQ(markdownShellBlocks(page),
            (std::vector<std::string>{"mkdir -p ~/.config/roridud\n", "echo one\n  ```\necho two\n",
                                      "cat <<'EOF'\n```\nEOF\n", "roridud --mcp-digest x\necho done\n"}));
  const auto json = markdownBlocksIn(page, "json");
  ASSERT_EQ(json.size(), 1U);
  EXPECT_EQ(json[0].text, "{\"version\": 1}\n");
  EXPECT_EQ(json[0].line, 5U);
  const auto text = markdownBlocksIn(page, "text");
  ASSERT_EQ(text.size(), 1U);
  EXPECT_EQ(text[0].text, "never closed\n");
}

}  // namespace
}  // namespace roridud::testing
