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

// A line that passes the bound is discarded whole, up to its line feed, however the reads cut it: its tail never
// comes out as a line of its own (a record forged at the end of a long line is never read), the lines after it
// are untouched, and the overflow is reported once however many lines overflow.
TEST(UTF8LineBufferTest, AnOverlongLineIsDiscardedToItsLineFeedAndReportedOnce) {
  const auto lines = framedOutput(
      R"(head -c 5000000 /dev/zero | tr '\000' a; printf '{"forged":1}\nafter\n')", 4194304);
  EXPECT_EQ(lines, std::vector<std::string>{"after"});

  int reports = 0;
  UTF8LineBuffer buffer(4, [&](std::size_t) { ++reports; });
  EXPECT_TRUE(buffer.append("abcde").empty()) << "one byte over the bound is emptied at the end of the append";
  EXPECT_TRUE(buffer.append("fg").empty());
  EXPECT_EQ(buffer.append("{x}\nok\n"), std::vector<std::string>{"ok"}) << "the tail of the long line is dropped";
  EXPECT_EQ(buffer.append("toolong\nz\n"), std::vector<std::string>{"z"});
  EXPECT_TRUE(buffer.append("abcdefgh").empty());
  EXPECT_FALSE(buffer.finish().has_value()) << "an unfinished over-long line is not a last line either";
  EXPECT_EQ(buffer.append("ij\nk\n"), (std::vector<std::string>{"ij", "k"})) << "finish ends the discarding";
  EXPECT_EQ(reports, 1);
}

TEST(UTF8LineBufferTest, SplitCharactersComeOutWholeAndFinishTrims) {
  UTF8LineBuffer buffer(4);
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
