#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ocr/ScreenTextBands.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// A window of lines of "text" (strokes of ink every few pixels, `lineHeight` rows high) on a plain background,
// optionally with a vertical divider through it and a flat panel at the bottom; the rows each line covers.
struct TextWindow {
  GrayImage image;
  std::vector<ImageBand> lines;
};

TextWindow textWindow(std::uint8_t background, std::uint8_t ink, bool divider) {
  constexpr int width = 600;
  constexpr int height = 1400;
  constexpr int panelTop = 1200;
  TextWindow window;
  window.image = GrayImage{width, height, {}};
  window.image.pixels.assign(static_cast<std::size_t>(width) * height, background);
  const auto set = [&](int x, int y, std::uint8_t value) {
    window.image.pixels[static_cast<std::size_t>(y) * width + x] = value;
  };
  // Lines 20 rows high, 10 rows apart: some of them, but not all, lie across a multiple of the band height.
  for (int top = 30; top + 20 < panelTop; top += 30) {
    window.lines.push_back({top, 20});
    for (int y = top; y < top + 20; ++y) {
      for (int x = 10; x < width - 10; x += 7) set(x, y, ink);
    }
  }
  for (int y = panelTop; y < height; ++y) {
    for (int x = 0; x < width; ++x) set(x, y, 128);
  }
  if (divider) {
    for (int y = 0; y < height; ++y) set(width / 2, y, ink);
  }
  return window;
}

TEST(ScreenTextBandsTest, BandsHoldWholeLinesOfTextInReadingOrderAndLeaveOutWhatHoldsNone) {
  struct Case {
    const char* name;
    std::uint8_t background, ink;
    bool divider;
  };
  const Case cases[] = {
      {"dark text on a light theme", 245, 20, false},
      {"light text on a dark theme", 30, 220, false},
      {"a divider through the window", 245, 20, true},
  };
  constexpr int target = 128;
  for (const Case& c : cases) {
    const TextWindow window = textWindow(c.background, c.ink, c.divider);
    const std::vector<ImageBand> bands = screenTextBands(window.image, target);
    ASSERT_FALSE(bands.empty()) << c.name;
    for (std::size_t index = 0; index < bands.size(); ++index) {
      const ImageBand& band = bands[index];
      EXPECT_LE(band.height, target + target / 4 + 1) << c.name << ": band " << index;
      if (index > 0) {
        EXPECT_GE(band.top, bands[index - 1].top + bands[index - 1].height) << c.name;
      }
      // No band is only background, divider or panel: each holds a line.
      bool holdsALine = false;
      for (const ImageBand& line : window.lines) {
        holdsALine = holdsALine || (line.top >= band.top && line.top + line.height <= band.top + band.height);
      }
      EXPECT_TRUE(holdsALine) << c.name << ": band at " << band.top;
    }
    // Every line lies whole in one band, with a little of the background above and below it.
    for (const ImageBand& line : window.lines) {
      int holders = 0;
      for (const ImageBand& band : bands) {
        const bool whole = line.top >= band.top && line.top + line.height <= band.top + band.height;
        const bool touches = line.top < band.top + band.height && band.top < line.top + line.height;
        EXPECT_EQ(touches, whole) << c.name << ": the line at " << line.top << " is cut by the band at " << band.top;
        if (whole) {
          ++holders;
          EXPECT_GE(line.top - band.top, 4) << c.name << ": no margin above the line at " << line.top;
          EXPECT_GE(band.top + band.height - (line.top + line.height), 4) << c.name << ": none below " << line.top;
        }
      }
      EXPECT_EQ(holders, 1) << c.name << ": line at " << line.top;
    }
  }
  EXPECT_TRUE(screenTextBands(GrayImage{}, target).empty());
  EXPECT_TRUE(screenTextBands(GrayImage{4, 4, {}}, target).empty()) << "pixels missing";
  GrayImage blank{300, 300, {}};
  blank.pixels.assign(300u * 300u, 200);
  EXPECT_TRUE(screenTextBands(blank, target).empty());
}

// The first bands (one for each thread that reads) hold a single line, so that something is read early on a machine
// that leaves recognition little time; the bands after them are joined to the target again.
TEST(ScreenTextBandsTest, TheLeadingBandsHoldOneLineEachAndTheRestAreJoined) {
  const TextWindow window = textWindow(245, 20, false);
  const auto linesIn = [&](const ImageBand& band) {
    int count = 0;
    for (const ImageBand& line : window.lines) {
      count += line.top >= band.top && line.top + line.height <= band.top + band.height ? 1 : 0;
    }
    return count;
  };
  constexpr std::size_t leading = 3;
  const std::vector<ImageBand> bands = screenTextBands(window.image, 128, leading);
  ASSERT_GT(bands.size(), leading + 1);
  int covered = 0;
  for (std::size_t index = 0; index < bands.size(); ++index) {
    const int lines = linesIn(bands[index]);
    if (index < leading) {
      EXPECT_EQ(lines, 1) << "band " << index << " at " << bands[index].top;
    }
    if (index > 0) {
      EXPECT_GE(bands[index].top, bands[index - 1].top + bands[index - 1].height);
    }
    covered += lines;
  }
  EXPECT_GT(linesIn(bands[leading]), 1) << "the bands after the leading ones are joined to the target";
  EXPECT_EQ(covered, static_cast<int>(window.lines.size())) << "every line lies whole in one band";
}

// Bands "read" by a function the test writes: each answers its own index, or stands for one the deadline stopped
// (before any line, or after its first).
TEST(ScreenTextBandsTest, BandsAreReadOnSeveralThreadsAndWhatWasReadIsKeptInReadingOrder) {
  const std::atomic<bool> notCancelled = false;
  const auto later = std::chrono::steady_clock::now() + 1h;
  std::mutex seenLock;
  std::set<std::size_t> threadsSeen;
  std::set<std::size_t> stoppedAtOnce;
  std::set<std::size_t> stoppedAfterALine;
  const BandRecognition recognize = [&](std::size_t band, std::size_t thread) -> RecognizedLines {
    const std::string first = "band " + std::to_string(band) + " a";
    {
      const std::scoped_lock lock(seenLock);
      threadsSeen.insert(thread);
      if (stoppedAtOnce.contains(band)) return {{}, false};
      if (stoppedAfterALine.contains(band)) return {{first}, false};
    }
    // Later bands finish first, so that the answer's order is its own doing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (12 - static_cast<int>(band))));
    return {{first, "band " + std::to_string(band) + " b"}, true};
  };

  // What is read so far is told after each band, in reading order: a deadline that comes first answers with it.
  std::vector<std::vector<std::string>> told;
  const ReadSoFar soFar = [&told](const std::vector<std::string>& lines) { told.push_back(lines); };
  const RecognizedLines whole = recognizeBands(12, 4, recognize, later, notCancelled, soFar);
  EXPECT_TRUE(whole.complete);
  ASSERT_EQ(whole.lines.size(), 24u);
  ASSERT_EQ(told.size(), 12u);
  EXPECT_EQ(told.back(), whole.lines);
  for (std::size_t call = 1; call < told.size(); ++call) EXPECT_EQ(told[call].size(), told[call - 1].size() + 2);
  for (std::size_t band = 0; band < 12; ++band) EXPECT_EQ(whole.lines[2 * band], "band " + std::to_string(band) + " a");
  EXPECT_LE(threadsSeen.size(), 4u);
  EXPECT_TRUE(std::all_of(threadsSeen.begin(), threadsSeen.end(), [](std::size_t thread) { return thread < 4; }));

  // Bands the deadline stopped: what they and the others read is kept, and the answer says it is not the whole.
  stoppedAtOnce = {3};
  stoppedAfterALine = {7};
  const RecognizedLines part = recognizeBands(12, 4, recognize, later, notCancelled);
  EXPECT_FALSE(part.complete);
  ASSERT_EQ(part.lines.size(), 21u);
  EXPECT_EQ(std::count(part.lines.begin(), part.lines.end(), "band 3 a"), 0);
  EXPECT_EQ(part.lines[12], "band 7 a");
  EXPECT_EQ(part.lines[13], "band 8 a");
  EXPECT_EQ(part.lines.front(), "band 0 a");
  EXPECT_EQ(part.lines.back(), "band 11 b");

  // Past the deadline no band is started; once cancelled neither.
  std::atomic<int> started = 0;
  const BandRecognition counting = [&](std::size_t, std::size_t) -> RecognizedLines {
    ++started;
    return {{"read"}, true};
  };
  const RecognizedLines none = recognizeBands(5, 3, counting, std::chrono::steady_clock::now() - 1ms, notCancelled);
  EXPECT_FALSE(none.complete);
  EXPECT_TRUE(none.lines.empty());
  const std::atomic<bool> cancelled = true;
  EXPECT_FALSE(recognizeBands(5, 3, counting, later, cancelled).complete);
  EXPECT_EQ(started.load(), 0);
  EXPECT_TRUE(recognizeBands(0, 3, counting, later, notCancelled).complete) << "an image without text is read whole";

  // A failure of one band is the recognition's.
  const BandRecognition failing = [](std::size_t band, std::size_t) -> RecognizedLines {
    if (band == 2) throw std::runtime_error("Tesseract could not recognize the image");
    return {{"read"}, true};
  };
  EXPECT_THROW((void)recognizeBands(6, 3, failing, later, notCancelled), std::runtime_error);
}

}  // namespace
}  // namespace roridud
