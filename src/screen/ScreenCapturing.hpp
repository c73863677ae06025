#pragma once

#include <memory>
#include <string>

#include "base/Date.hpp"
#include "base/async/Task.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

struct GrayImage;

// The text recognized in one window, for the candidate the capture was asked for.
struct ScreenOCRResult {
  ScreenWindowCandidate candidate;
  std::string text;
  Date capturedAt;
  friend bool operator==(const ScreenOCRResult&, const ScreenOCRResult&) = default;
};

// Finds the one window screen context may read and reads it. Failures are ScreenContextFailure cases, or the
// desktop's own errors unchanged.
// Threading: the tasks run on the main executor.
class SparseScreenCapturing {
 public:
  virtual ~SparseScreenCapturing() = default;
  virtual Task<ScreenWindowCandidate> frontmostCandidate() = 0;
  virtual Task<ScreenOCRResult> captureOCR(ScreenWindowCandidate candidate) = 0;
};

// Turns one captured image into text.
// Threading: implementations say.
class ScreenTextRecognizing {
 public:
  virtual ~ScreenTextRecognizing() = default;
  virtual Task<std::string> recognizeText(std::shared_ptr<const GrayImage> image) = 0;
};

}  // namespace roridud
