#include "platform/linux/ocr/TesseractTextRecognizer.hpp"

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/linux/ocr/ScreenTextBands.hpp"

namespace roridud {

namespace {

// Debian builds Tesseract with OpenMP, whose worker threads spin while they wait: on a busy machine one
// recognition of a few lines took twenty times longer than on one thread. The bands are spread over threads of
// our own, so the OpenMP regions each enters run on that thread alone (the limit is the calling thread's own, so it
// is set on every thread that recognizes). Looked up at run time: the program does not link the OpenMP runtime.
void runSerially() {
  using SetLevels = void (*)(int);
  if (auto* set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

bool cancelRequested(void* flag, int /*words*/) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

std::size_t threadsFor(std::size_t asked) {
  if (asked != 0) return asked;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

std::unique_ptr<tesseract::TessBaseAPI> loaded(const std::string& languages, bool dictionary) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The word lists are read only as the models load.
  const std::vector<std::string> names{"load_system_dawg", "load_freq_dawg"};
  const std::vector<std::string> values(names.size(), dictionary ? "1" : "0");
  // The LSTM models only: Debian's models hold no legacy engine.
  if (api->Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    throw std::runtime_error("Tesseract could not load its models for " + languages);
  }
  // Keep the spacing the screen shows, so that Chinese text is not split character by character.
  api->SetVariable("preserve_interword_spaces", "1");
  return api;
}

}  // namespace

struct TesseractTextRecognizer::Impl {
  Options options;
  // One instance per thread, up to `options.threads` of them as they are loaded.
  std::vector<std::unique_ptr<tesseract::TessBaseAPI>> instances;
  // Guards `instances`; held while one loads. Loading may be asked for from the recognition worker's warm-up and
  // from another thread at once, and Tesseract's parameters are partly process-wide: the instances are made one
  // after another.
  std::mutex loading;

  // Loads one more instance when fewer than asked for are; true while more are left.
  bool loadOne() {
    std::lock_guard lock(loading);
    if (instances.size() < options.threads) {
      instances.push_back(loaded(options.languages, options.dictionary));
      instances.back()->SetPageSegMode(static_cast<tesseract::PageSegMode>(options.pageSegmentation));
    }
    return instances.size() < options.threads;
  }

  // The instances loaded now, the first one loaded if none is.
  std::vector<tesseract::TessBaseAPI*> loadedInstances() {
    {
      std::lock_guard lock(loading);
      if (!instances.empty()) return pointers();
    }
    (void)loadOne();
    std::lock_guard lock(loading);
    return pointers();
  }
  std::vector<tesseract::TessBaseAPI*> pointers() const {
    std::vector<tesseract::TessBaseAPI*> all;
    for (const auto& instance : instances) all.push_back(instance.get());
    return all;
  }

  // One band's lines. When the time runs out first, the lines read by then: in screen text Tesseract's unit of
  // recognition is about a line (the words of a line with even spacing are read as one), and one it did not reach
  // comes back without text.
  static RecognizedLines read(tesseract::TessBaseAPI& api, const GrayImage& image, ImageBand band,
                              const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point finishBy) {
    runSerially();
    // Only the band's rows are copied into Tesseract's image.
    api.SetImage(image.pixels.data() + static_cast<std::ptrdiff_t>(band.top) * image.width, image.width, band.height,
                 1, image.width);
    // The capture is twice the screen's size: about 192 dots per inch for a 96-dpi screen. Saying so spares
    // Tesseract its guess (and its warning about it).
    api.SetSourceResolution(192);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &cancelRequested;
    monitor.cancel_this = const_cast<std::atomic<bool>*>(&cancelled);
    if (finishBy != std::chrono::steady_clock::time_point::max()) monitor.end_time = finishBy;
    const int status = api.Recognize(&monitor);
    const bool late = status != 0 && std::chrono::steady_clock::now() >= finishBy;
    if (cancelled.load() || (status != 0 && !late)) {
      api.Clear();
      if (cancelled.load()) return {{}, false};
      throw std::runtime_error("Tesseract could not recognize the image");
    }
    RecognizedLines read{{}, !late};
    std::unique_ptr<tesseract::ResultIterator> iterator(api.GetIterator());
    if (iterator && !iterator->Empty(tesseract::RIL_TEXTLINE)) {
      do {
        std::unique_ptr<char[]> line(iterator->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!line) continue;
        if (late && std::string_view(line.get()).find_first_not_of(" \n") == std::string_view::npos) continue;
        read.lines.emplace_back(line.get());
      } while (iterator->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return read;
  }
};

TesseractTextRecognizer::TesseractTextRecognizer(Options options) : impl_(std::make_unique<Impl>()) {
  options.threads = threadsFor(options.threads);
  impl_->options = std::move(options);
}

TesseractTextRecognizer::~TesseractTextRecognizer() = default;

void TesseractTextRecognizer::prepare() {
  while (impl_->loadOne()) {
  }
}

bool TesseractTextRecognizer::prepareSome() { return impl_->loadOne(); }

std::size_t TesseractTextRecognizer::threads() const { return impl_->options.threads; }

RecognizedLines TesseractTextRecognizer::recognizeLines(const GrayImage& image, const std::atomic<bool>& cancelled,
                                                        std::chrono::steady_clock::time_point finishBy,
                                                        const ReadSoFar& soFar) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    throw std::runtime_error("The captured image has no pixels to recognize");
  }
  const std::vector<tesseract::TessBaseAPI*> instances = impl_->loadedInstances();
  // Each thread's first band a single line: the earliest lines come back in the time of one line each.
  const std::vector<ImageBand> bands = screenTextBands(image, impl_->options.bandHeight, instances.size());
  RecognizedLines read = recognizeBands(
      bands.size(), instances.size(),
      [&](std::size_t band, std::size_t thread) {
        return Impl::read(*instances[thread], image, bands[band], cancelled, finishBy);
      },
      finishBy, cancelled, soFar);
  if (cancelled.load()) throw std::runtime_error("Text recognition was stopped");
  return read;
}

}  // namespace roridud
