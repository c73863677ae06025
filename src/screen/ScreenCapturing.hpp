#pragma once

#include <memory>
#include <string>

#include "base/Date.hpp"
#include "base/async/Task.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

struct GrayImage;

// The text recognized in one window, for the candidate the capture was asked for; `wholeWindow` is false when
// recognition ran out of time and the text is only the part of the window it read.
struct ScreenOCRResult {
  ScreenWindowCandidate candidate;
  std::string text;
  Date capturedAt;
  bool wholeWindow = true;
  friend bool operator==(const ScreenOCRResult&, const ScreenOCRResult&) = default;
};

// What recognition read of one image: its text, and whether that is the whole image's or only the part read
// before the time ran out.
struct ScreenRecognizedText {
  std::string text;
  bool wholeImage = true;
  friend bool operator==(const ScreenRecognizedText&, const ScreenRecognizedText&) = default;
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
  virtual Task<ScreenRecognizedText> recognizeText(std::shared_ptr<const GrayImage> image) = 0;
};

}  // namespace roridud
