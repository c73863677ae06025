#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/x11/X11WindowPixelCapture.hpp"

namespace roridud {
namespace {

// A uniform source of one colour, laid out for the given channel masks, with padding at the end of each row.
std::vector<std::uint8_t> uniform(int width, int height, int rowBytes, std::uint32_t pixel) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rowBytes) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) std::memcpy(bytes.data() + y * rowBytes + x * 4, &pixel, 4);
  }
  return bytes;
}

TEST(GrayConversionTest, EveryChannelLayoutGivesTheSameGrayAtTheAskedSize) {
  // Orange (r 255, g 128, b 0): (255 * 77 + 128 * 150) >> 8 = 151.
  struct Layout {
    const char* name;
    std::uint32_t pixel, red, green, blue;
  };
  const Layout layouts[] = {
      {"xRGB", 0x00FF8000u, 0xFF0000u, 0xFF00u, 0xFFu},
      {"xBGR", 0x000080FFu, 0xFFu, 0xFF00u, 0xFF0000u},
      {"10-bit channels", (0x3FFu << 20) | (0x200u << 10), 0x3FF00000u, 0xFFC00u, 0x3FFu},
  };
  for (const Layout& layout : layouts) {
    const auto source = uniform(3, 2, 16, layout.pixel);
    const GrayImage image = grayFromPixels(source.data(), 3, 2, 16, layout.red, layout.green, layout.blue, 6, 4);
    ASSERT_EQ(image.width, 6) << layout.name;
    ASSERT_EQ(image.height, 4) << layout.name;
    ASSERT_EQ(image.pixels.size(), 24u) << layout.name;
    for (const std::uint8_t value : image.pixels) EXPECT_NEAR(value, 151, 1) << layout.name;
  }
}

TEST(GrayConversionTest, ADoubledEdgeIsBlendedAndTheRowPaddingIsNeverRead) {
  // Left half black, right half white; the padding bytes (0xEE) would show as gray if they were read.
  std::vector<std::uint8_t> source(2 * 12, 0xEE);
  const std::uint32_t black = 0, white = 0xFFFFFFu;
  for (int y = 0; y < 2; ++y) {
    std::memcpy(source.data() + y * 12, &black, 4);
    std::memcpy(source.data() + y * 12 + 4, &white, 4);
  }
  const GrayImage image = grayFromPixels(source.data(), 2, 2, 12, 0xFF0000u, 0xFF00u, 0xFFu, 4, 4);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(image.pixels[y * 4 + 0], 0) << y;
    EXPECT_GE(image.pixels[y * 4 + 3], 254) << y;
    EXPECT_LT(image.pixels[y * 4 + 1], image.pixels[y * 4 + 2]) << y;
  }
  EXPECT_THROW((void)grayFromPixels(source.data(), 0, 2, 12, 0xFF0000u, 0xFF00u, 0xFFu, 4, 4), std::runtime_error);
}

// A ramp of grays across or down the source, resampled at pixel centres: an output pixel a quarter of a source
// pixel from its nearest one weighs it three to one against the next, and the edges repeat the last pixel.
TEST(GrayConversionTest, EveryOutputRowAndColumnBlendsItsTwoNearestSourcePixels) {
  struct Case {
    const char* name;
    int step;          // the gray added from one source pixel to the next
    int sourceLength;  // pixels along the ramp
    int outputLength;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"doubled", 60, 5, 10, {0, 15, 45, 75, 105, 135, 165, 195, 225, 240}},
      {"reduced", 20, 10, 4, {15, 65, 115, 165}},
  };
  for (const Case& c : cases) {
    for (const bool down : {true, false}) {
      const int sourceWidth = down ? 3 : c.sourceLength;
      const int sourceHeight = down ? c.sourceLength : 3;
      const int rowBytes = sourceWidth * 4 + 8;
      std::vector<std::uint8_t> source(static_cast<std::size_t>(rowBytes) * sourceHeight, 0xEE);
      for (int y = 0; y < sourceHeight; ++y) {
        for (int x = 0; x < sourceWidth; ++x) {
          const auto level = static_cast<std::uint32_t>((down ? y : x) * c.step);
          const std::uint32_t pixel = level << 16 | level << 8 | level;
          std::memcpy(source.data() + y * rowBytes + x * 4, &pixel, 4);
        }
      }
      const int width = down ? 6 : c.outputLength;
      const int height = down ? c.outputLength : 6;
      const GrayImage image =
          grayFromPixels(source.data(), sourceWidth, sourceHeight, rowBytes, 0xFF0000u, 0xFF00u, 0xFFu, width, height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          EXPECT_EQ(image.pixels[static_cast<std::size_t>(y) * width + x], c.expected[down ? y : x])
              << c.name << (down ? " down" : " across") << " at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace roridud
