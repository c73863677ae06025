#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ChildScripts.hpp"
#include "agents/process/UTF8LineBuffer.hpp"

namespace roridud {
namespace {

using testing::startScript;
using testing::TestPipe;

// What the buffer makes of everything a real child writes to a real pipe, read in chunks as a transport reads
// it, with the final line from `finish` last.
std::vector<std::string> framedOutput(const std::string& script, std::size_t maxLineBytes) {
  TestPipe output = TestPipe::make();
  const auto child = startScript(script, -1, output.write.get());
  output.write.reset();
  UTF8LineBuffer buffer(maxLineBytes);
  std::vector<std::string> lines;
  char chunk[16384];
  while (true) {
    const ssize_t count = ::read(output.read.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (std::string& line : buffer.append({chunk, static_cast<std::size_t>(count)})) lines.push_back(line);
  }
  (void)child->waitForExitStatus();
  if (auto last = buffer.finish()) lines.push_back(*last);
  return lines;
}

TEST(UTF8LineBufferTest, RealChildOutputIsFramedIntoBoundedValidLines) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t maxLineBytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf lines", R"(printf 'a\r\nb\n')", 16, {"a", "b"}},
      {"two carriage returns keep one", R"(printf 'a\r\r\nb\n')", 16, {"a\r", "b"}},
      {"empty and carriage-return-only lines", R"(printf 'a\n\n\r\nb\n')", 16, {"a", "b"}},
      {"line feed keeps the spaces", R"(printf '  a \t\n')", 16, {"  a \t"}},
      {"exactly the bound, then one over", R"(printf 'abcd\nabcde\nz\n')", 4, {"abcd", "z"}},
      {"invalid UTF-8 dropped", R"(printf 'a\377b\nok\n')", 16, {"ok"}},
      {"final word trimmed", R"(printf 'x\n  word  ')", 16, {"x", "word"}},
      {"final spaces only", R"(printf 'x\n   ')", 16, {"x"}},
      {"final line with a carriage return", R"(printf 'x\ny\r')", 16, {"x", "y"}},
      {"over-long unterminated rest", R"(printf 'x\nabcdefgh')", 4, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(framedOutput(c.script, c.maxLineBytes), c.lines);
  }
}

// The first 4 MiB and more are dropped once they pass the bound; what follows up to the line feed is a line of
// its own (its length depends on where the reads cut the stream), and the lines after it are untouched.
TEST(UTF8LineBufferTest, MoreThanTheBoundWithoutALineFeedCostsOnlyThatLine) {
  const auto lines = framedOutput(R"(head -c 5000000 /dev/zero | tr '\000' a; printf '\nafter\n')", 4194304);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 5000000u - 4194304u);
  EXPECT_EQ(lines[0].find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(lines[1], "after");
}

TEST(UTF8LineBufferTest, TheRestAfterADroppedRemainderAndSplitCharactersComeOutWhole) {
  UTF8LineBuffer buffer(4);
  EXPECT_TRUE(buffer.append("abcde").empty()) << "one byte over the bound is emptied at the end of the append";
  EXPECT_EQ(buffer.append("fg\n"), std::vector<std::string>{"fg"});
  // "é" is C3 A9: the first byte arrives alone.
  EXPECT_TRUE(buffer.append("\xC3").empty());
  EXPECT_EQ(buffer.append("\xA9\n"), std::vector<std::string>{"\xC3\xA9"});
  EXPECT_FALSE(buffer.finish().has_value()) << "nothing pending";
  EXPECT_TRUE(buffer.append(" w ").empty());
  EXPECT_EQ(buffer.finish(), "w");
  EXPECT_FALSE(buffer.finish().has_value()) << "a second finish has nothing left";
}

}  // namespace
}  // namespace roridud
