#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/TextRecognitionEngine.hpp"

namespace roridud {

// Text recognition with Tesseract 5 and Debian's English and simplified Chinese models (tesseract-ocr-eng,
// tesseract-ocr-chi-sim), nothing downloaded. The engine loads its models at the first recognition, on the
// thread that asks, and keeps them. A recognition stops through Tesseract's own cancel hook once the flag is set.
// Threading: one recognition at a time (the recognition worker's serial thread); `prepare` from any thread.
class TesseractTextRecognizer final : public TextRecognitionEngine {
 public:
  // `languages` in Tesseract's form ("eng+chi_sim").
  explicit TesseractTextRecognizer(std::string languages = "eng+chi_sim");
  ~TesseractTextRecognizer() override;
  TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
  TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

  void prepare() override;
  [[nodiscard]] std::vector<std::string> recognizeLines(const GrayImage& image,
                                                        const std::atomic<bool>& cancelled) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
