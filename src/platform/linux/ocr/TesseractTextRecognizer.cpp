#include "platform/linux/ocr/TesseractTextRecognizer.hpp"

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <mutex>
#include <stdexcept>

namespace roridud {

namespace {

// Debian builds Tesseract with OpenMP, whose worker threads spin while they wait: on a busy machine one
// recognition of a few lines took twenty times longer than on one thread. Recognition runs one at a time on a
// worker of its own anyway, so the OpenMP regions it enters run on that thread alone (the limit is the calling
// thread's own, so it is set on every recognition's thread). Looked up at run time: the program does not link
// the OpenMP runtime itself.
void runSerially() {
  using SetLevels = void (*)(int);
  if (auto* set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

}  // namespace

struct TesseractTextRecognizer::Impl {
  std::string languages;
  tesseract::TessBaseAPI api;
  // Loading may be asked for from the recognition worker's warm-up and from another thread at once.
  std::mutex loading;
  bool ready = false;

  void load() {
    std::lock_guard lock(loading);
    if (ready) return;
    // The LSTM models only: the legacy engine is slower and no better on screen text.
    if (api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      throw std::runtime_error("Tesseract could not load its models for " + languages);
    }
    // Keep the spacing the screen shows, so that Chinese text is not split character by character.
    api.SetVariable("preserve_interword_spaces", "1");
    api.SetPageSegMode(tesseract::PSM_AUTO);
    ready = true;
  }
};

namespace {

bool cancelRequested(void* flag, int /*words*/) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

}  // namespace

TesseractTextRecognizer::TesseractTextRecognizer(std::string languages) : impl_(std::make_unique<Impl>()) {
  impl_->languages = std::move(languages);
}

TesseractTextRecognizer::~TesseractTextRecognizer() = default;

void TesseractTextRecognizer::prepare() { impl_->load(); }

std::vector<std::string> TesseractTextRecognizer::recognizeLines(const GrayImage& image,
                                                                 const std::atomic<bool>& cancelled) {
  runSerially();
  impl_->load();
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    throw std::runtime_error("The captured image has no pixels to recognize");
  }
  tesseract::TessBaseAPI& api = impl_->api;
  api.SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
  // The capture is twice the screen's size: about 192 dots per inch for a 96-dpi screen. Saying so spares
  // Tesseract its guess (and its warning about it).
  api.SetSourceResolution(192);
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &cancelRequested;
  monitor.cancel_this = const_cast<std::atomic<bool>*>(&cancelled);
  const int status = api.Recognize(&monitor);
  if (cancelled.load()) {
    api.Clear();
    throw std::runtime_error("Text recognition was stopped");
  }
  if (status != 0) {
    api.Clear();
    throw std::runtime_error("Tesseract could not recognize the image");
  }
  std::vector<std::string> lines;
  std::unique_ptr<tesseract::ResultIterator> iterator(api.GetIterator());
  if (iterator) {
    do {
      std::unique_ptr<char[]> line(iterator->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (line) lines.emplace_back(line.get());
    } while (iterator->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return lines;
}

}  // namespace roridud
