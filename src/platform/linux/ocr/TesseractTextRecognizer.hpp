#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/TextRecognitionEngine.hpp"

namespace roridud {

// Text recognition with Tesseract 5 and Debian's English and simplified Chinese models (tesseract-ocr-eng,
// tesseract-ocr-chi-sim), nothing downloaded. A window's image is cut into bands of text (screenTextBands) that
// several Tesseract instances, one per thread, read at once in reading order; given a time to finish by, the
// bands not read by then are left and the answer says so. The instances (each with its own models) are loaded by
// `prepare`, or one at a time by `prepareSome`; a recognition reads with those loaded when it starts (the first
// one at least) and they are kept. A recognition stops through Tesseract's own cancel hook once the flag is set.
// Threading: one recognition at a time (the recognition worker's serial thread, which runs the helper threads of
// that recognition); `prepare` and `prepareSome` from any thread.
class TesseractTextRecognizer final : public TextRecognitionEngine {
 public:
  struct Options {
    // Tesseract's form: "eng+chi_sim".
    std::string languages = "eng+chi_sim";
    // Threads, each with its own instance (and models); 0: up to 4, as many as the machine has processors.
    std::size_t threads = 0;
    // Rows of the image a band's lines fill at most: two lines of 13-pixel text doubled, four of text that a
    // large window's capture does not enlarge. Read as fast as larger bands, and when the time runs out the bands
    // under way hold little (bench/screen_text_recognition).
    int bandHeight = 64;
    // Tesseract's page segmentation within a band (tesseract::PageSegMode); a single block of text was the fastest
    // on screen text with the same words read (bench/screen_text_recognition).
    int pageSegmentation = 6;
    // Whether the models' word lists guide the reading.
    bool dictionary = true;
  };

  explicit TesseractTextRecognizer(Options options);
  TesseractTextRecognizer() : TesseractTextRecognizer(Options{}) {}
  ~TesseractTextRecognizer() override;
  TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
  TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

  void prepare() override;
  bool prepareSome() override;
  [[nodiscard]] RecognizedLines recognizeLines(const GrayImage& image, const std::atomic<bool>& cancelled,
                                               std::chrono::steady_clock::time_point finishBy,
                                               const ReadSoFar& soFar) override;
  [[nodiscard]] std::size_t threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
