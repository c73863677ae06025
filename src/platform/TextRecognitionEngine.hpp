#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/WindowPixelCapture.hpp"

namespace roridud {

// On-device text recognition of one image: its lines of text in reading order. No model is fetched at run time.
// Throws when recognition fails, and soon after `cancelled` becomes true (the caller has given up on it).
// Threading: one recognition at a time, on any one thread at a time.
class TextRecognitionEngine {
 public:
  virtual ~TextRecognitionEngine() = default;
  // Loads what recognition needs (its models) ahead of the first recognition; throws when they cannot be loaded.
  virtual void prepare() = 0;
  [[nodiscard]] virtual std::vector<std::string> recognizeLines(const GrayImage& image,
                                                                const std::atomic<bool>& cancelled) = 0;
};

}  // namespace roridud
