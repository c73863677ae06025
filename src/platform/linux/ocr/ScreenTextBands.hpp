#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/TextRecognitionEngine.hpp"
#include "platform/WindowPixelCapture.hpp"

namespace roridud {

// A band of an image, full width: rows `top` to `top + height - 1`.
struct ImageBand {
  int top = 0;
  int height = 0;
  friend bool operator==(const ImageBand&, const ImageBand&) = default;
};

// The bands of a window's image that hold text, top to bottom: its lines (runs of rows with text, never cut),
// as many together as fit `targetHeight` rows (a taller line is a band of its own), each with a margin of the
// quiet rows around it; rows without text between bands are left out. A row has text when it crosses several
// edges, places where neighbouring pixels differ clearly: text has many, flat panels none and a border or divider
// a few, so light and dark themes and coloured panels read alike. The first `singleRunBands` bands hold one run of
// text rows each (a line, or lines that touch), whatever the target: a band's lines are known only once it is read
// whole, and on a machine that leaves recognition a third of a processor a band of three lines of dense text took
// longer than the whole deadline where one line took a tenth of it, so the first lines still come back in time.
[[nodiscard]] std::vector<ImageBand> screenTextBands(const GrayImage& image, int targetHeight,
                                                     std::size_t singleRunBands = 0);

// The bands recognized on `threads` threads at once, taken in reading order, until each is read or `finishBy`
// is reached or `cancelled` is set. `recognize(band, thread)` answers the band's lines, and whether that is all of
// it (not when it stopped at the deadline); a thread starts no band after the deadline. What was read is kept in
// reading order, and the answer says whether any band was left or read in part; `soFar` (when given) is told the
// lines of the bands read so far, in reading order, after each. A throw from `recognize` ends the whole recognition
// with it.
using BandRecognition = std::function<RecognizedLines(std::size_t band, std::size_t thread)>;
[[nodiscard]] RecognizedLines recognizeBands(std::size_t bands, std::size_t threads, const BandRecognition& recognize,
                                             std::chrono::steady_clock::time_point finishBy,
                                             const std::atomic<bool>& cancelled, const ReadSoFar& soFar = {});

}  // namespace roridud
