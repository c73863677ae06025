#include "platform/linux/ocr/ScreenTextBands.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace roridud {

namespace {

// Neighbours this far apart in gray are an edge: anti-aliased text on any background has many.
constexpr int kEdgeContrast = 32;
// A row that crosses fewer edges holds borders, a divider or a cursor at most, not text.
constexpr int kTextRowEdges = 6;
// Quiet rows kept above and below a band's text: the recognizer reads a line better with some margin.
constexpr int kMargin = 6;

std::vector<int> edgesPerRow(const GrayImage& image) {
  std::vector<int> edges(static_cast<std::size_t>(image.height), 0);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::ptrdiff_t>(y) * image.width;
    int count = 0;
    for (int x = 1; x < image.width; ++x) count += std::abs(row[x] - row[x - 1]) > kEdgeContrast ? 1 : 0;
    edges[static_cast<std::size_t>(y)] = count;
  }
  return edges;
}

}  // namespace

std::vector<ImageBand> screenTextBands(const GrayImage& image, int targetHeight, std::size_t singleRunBands) {
  std::vector<ImageBand> bands;
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return bands;
  }
  const std::vector<int> edges = edgesPerRow(image);
  const auto busy = [&](int y) { return edges[static_cast<std::size_t>(y)] >= kTextRowEdges; };
  // The runs of rows with text: a line each, or lines that touch.
  std::vector<ImageBand> runs;
  for (int y = 0; y < image.height;) {
    if (!busy(y)) {
      ++y;
      continue;
    }
    const int top = y;
    while (y < image.height && busy(y)) ++y;
    runs.push_back({top, y - top});
  }
  // Runs joined while they fit the target, past the leading bands of one run each; each band reaches halfway into
  // the gap to its neighbours, at most the margin.
  for (std::size_t first = 0; first < runs.size();) {
    std::size_t last = first;
    while (bands.size() >= singleRunBands && last + 1 < runs.size() &&
           runs[last + 1].top + runs[last + 1].height - runs[first].top <= targetHeight) {
      ++last;
    }
    const int above = first == 0 ? runs[first].top : (runs[first].top - (runs[first - 1].top + runs[first - 1].height)) / 2;
    const int textEnd = runs[last].top + runs[last].height;
    const int below = last + 1 == runs.size() ? image.height - textEnd : (runs[last + 1].top - textEnd + 1) / 2;
    const int from = runs[first].top - std::min(above, kMargin);
    const int to = textEnd + std::min(below, kMargin);
    bands.push_back({from, to - from});
    first = last + 1;
  }
  return bands;
}

RecognizedLines recognizeBands(std::size_t bands, std::size_t threads, const BandRecognition& recognize,
                               std::chrono::steady_clock::time_point finishBy, const std::atomic<bool>& cancelled,
                               const ReadSoFar& soFar) {
  std::vector<std::optional<RecognizedLines>> read(bands);
  // Guards `read` while bands finish, and keeps the calls of `soFar` one at a time.
  std::mutex readLock;
  const auto linesOf = [&read] {
    std::vector<std::string> lines;
    for (const auto& band : read) {
      if (band) lines.insert(lines.end(), band->lines.begin(), band->lines.end());
    }
    return lines;
  };
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> stop = false;
  std::mutex failureLock;
  std::exception_ptr failure;
  const auto work = [&](std::size_t thread) {
    while (!stop.load() && !cancelled.load()) {
      const std::size_t band = next.fetch_add(1);
      if (band >= bands) return;
      if (std::chrono::steady_clock::now() >= finishBy) {
        stop = true;
        return;
      }
      try {
        RecognizedLines lines = recognize(band, thread);
        const std::scoped_lock lock(readLock);
        read[band] = std::move(lines);
        if (soFar) soFar(linesOf());
      } catch (...) {
        const std::scoped_lock lock(failureLock);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
    }
  };
  const std::size_t count = std::clamp<std::size_t>(std::min(threads, bands), 1, 64);
  std::vector<std::thread> helpers;
  helpers.reserve(count - 1);
  for (std::size_t thread = 1; thread < count; ++thread) helpers.emplace_back(work, thread);
  work(0);
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  RecognizedLines result;
  for (auto& band : read) {
    if (!band || !band->complete) result.complete = false;
    if (!band) continue;
    for (std::string& line : band->lines) result.lines.push_back(std::move(line));
  }
  return result;
}

}  // namespace roridud
