#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/WindowPixelCapture.hpp"

namespace roridud {

// What one recognition read: its lines in reading order, and whether that is the whole image or only what could be
// read before the time given ran out.
struct RecognizedLines {
  std::vector<std::string> lines;
  bool complete = true;
  friend bool operator==(const RecognizedLines&, const RecognizedLines&) = default;
};

// Told, while a recognition runs, the lines it has read so far in reading order (each call all of them), so that a
// caller whose own deadline comes first can answer with them. Called from the engine's threads, one call at a time.
using ReadSoFar = std::function<void(const std::vector<std::string>& lines)>;

// On-device text recognition of one image: its lines of text in reading order. No model is fetched at run time.
// Throws when recognition fails, and soon after `cancelled` becomes true (the caller has given up on it).
// Threading: one recognition at a time, on any one thread at a time.
class TextRecognitionEngine {
 public:
  virtual ~TextRecognitionEngine() = default;
  // Loads what recognition needs (its models) ahead of the first recognition; throws when they cannot be loaded.
  virtual void prepare() = 0;
  // Loads one part of it, so that a warm-up can let a recognition go ahead between the parts (with what is loaded
  // so far); true while more is left. An engine that loads all at once does so and answers false.
  virtual bool prepareSome() = 0;
  // The image's lines, read by `finishBy` (time_point::max(): no limit): an engine that can stop early keeps what it
  // read by then and says it is not the whole image, and tells `soFar` (when given) what it has read as it goes.
  // One that cannot reads it all.
  [[nodiscard]] virtual RecognizedLines recognizeLines(const GrayImage& image, const std::atomic<bool>& cancelled,
                                                       std::chrono::steady_clock::time_point finishBy,
                                                       const ReadSoFar& soFar) = 0;
};

}  // namespace roridud
