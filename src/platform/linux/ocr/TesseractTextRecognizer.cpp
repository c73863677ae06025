#include "platform/linux/ocr/TesseractTextRecognizer.hpp"

#include <tesseract/capi.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/LateBoundLibrary.hpp"
#include "platform/linux/ocr/ScreenTextBands.hpp"

namespace roridud {

namespace {

// The Tesseract functions the recognizer calls, each under its name without the "Tess" prefix.
#define RORIDUD_TESSERACT_FUNCTIONS(X)                                                                          \
  X(BaseAPICreate) X(BaseAPIDelete) X(BaseAPIInit4) X(BaseAPISetVariable) X(BaseAPISetPageSegMode)              \
  X(BaseAPISetImage) X(BaseAPISetSourceResolution) X(BaseAPIRecognize) X(BaseAPIGetIterator) X(BaseAPIClear)    \
  X(ResultIteratorGetUTF8Text) X(ResultIteratorNext) X(ResultIteratorDelete) X(DeleteText) X(MonitorCreate)     \
  X(MonitorDelete)

// Tesseract and the forty libraries it brings (its image codecs, archive and network libraries, OpenMP) are
// opened when the first instance loads, on the thread that loads it, rather than mapped and relocated by the
// dynamic loader before `main`: that took some fifteen milliseconds of every start, for a recognition most starts
// never make. `loaded` is false when the library or one of its functions is missing.
struct TesseractLibrary {
  explicit TesseractLibrary(const LateBoundLibrary& library) {
#define RORIDUD_TESSERACT_BIND(name) loaded = library.bind(name, "Tess" #name) && loaded;
    RORIDUD_TESSERACT_FUNCTIONS(RORIDUD_TESSERACT_BIND)
#undef RORIDUD_TESSERACT_BIND
    (void)library.bind(setMaxActiveLevels, "omp_set_max_active_levels");
  }

#define RORIDUD_TESSERACT_SLOT(name) decltype(&Tess##name) name = nullptr;
  RORIDUD_TESSERACT_FUNCTIONS(RORIDUD_TESSERACT_SLOT)
#undef RORIDUD_TESSERACT_SLOT
  // OpenMP's, found among the libraries Tesseract brings; none when its build has no OpenMP.
  void (*setMaxActiveLevels)(int) = nullptr;
  bool loaded = true;
};

const TesseractLibrary& tesseractLibrary() {
  static const TesseractLibrary functions{LateBoundLibrary("libtesseract.so.5")};
  return functions;
}

const TesseractLibrary& tess() {
  const TesseractLibrary& library = tesseractLibrary();
  if (!library.loaded) throw std::runtime_error("Tesseract (libtesseract.so.5) could not be loaded");
  return library;
}

// Debian builds Tesseract with OpenMP, whose worker threads spin while they wait: on a busy machine one
// recognition of a few lines took twenty times longer than on one thread. The bands are spread over threads of
// our own, so the OpenMP regions each enters run on that thread alone (the limit is the calling thread's own, so it
// is set on every thread that recognizes).
void runSerially() {
  if (auto* set = tesseractLibrary().setMaxActiveLevels) set(0);
}

bool cancelRequested(void* flag, int /*words*/) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

std::size_t threadsFor(std::size_t asked) {
  if (asked != 0) return asked;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

struct DeleteInstance {
  void operator()(TessBaseAPI* api) const { tess().BaseAPIDelete(api); }
};
using Instance = std::unique_ptr<TessBaseAPI, DeleteInstance>;

Instance loaded(const std::string& languages, bool dictionary) {
  const TesseractLibrary& library = tess();
  Instance api(library.BaseAPICreate());
  // The word lists are read only as the models load.
  char loadSystemDawg[] = "load_system_dawg";
  char loadFreqDawg[] = "load_freq_dawg";
  char use[] = "1";
  char skip[] = "0";
  char* names[] = {loadSystemDawg, loadFreqDawg};
  char* values[] = {dictionary ? use : skip, dictionary ? use : skip};
  // The LSTM models only: Debian's models hold no legacy engine.
  if (library.BaseAPIInit4(api.get(), nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, names, values, 2,
                           0) != 0) {
    throw std::runtime_error("Tesseract could not load its models for " + languages);
  }
  // Keep the spacing the screen shows, so that Chinese text is not split character by character.
  library.BaseAPISetVariable(api.get(), "preserve_interword_spaces", "1");
  return api;
}

}  // namespace

struct TesseractTextRecognizer::Impl {
  Options options;
  // One instance per thread, up to `options.threads` of them as they are loaded.
  std::vector<Instance> instances;
  // Guards `instances`; held while one loads. Loading may be asked for from the recognition worker's warm-up and
  // from another thread at once, and Tesseract's parameters are partly process-wide: the instances are made one
  // after another.
  std::mutex loading;

  // Loads one more instance when fewer than asked for are; true while more are left.
  bool loadOne() {
    std::lock_guard lock(loading);
    if (instances.size() < options.threads) {
      instances.push_back(loaded(options.languages, options.dictionary));
      tess().BaseAPISetPageSegMode(instances.back().get(), static_cast<TessPageSegMode>(options.pageSegmentation));
    }
    return instances.size() < options.threads;
  }

  // The instances loaded now, the first one loaded if none is.
  std::vector<TessBaseAPI*> loadedInstances() {
    {
      std::lock_guard lock(loading);
      if (!instances.empty()) return pointers();
    }
    (void)loadOne();
    std::lock_guard lock(loading);
    return pointers();
  }
  std::vector<TessBaseAPI*> pointers() const {
    std::vector<TessBaseAPI*> all;
    for (const auto& instance : instances) all.push_back(instance.get());
    return all;
  }

  // One band's lines. When the time runs out first, the lines read by then: in screen text Tesseract's unit of
  // recognition is about a line (the words of a line with even spacing are read as one), and one it did not reach
  // comes back without text.
  static RecognizedLines read(TessBaseAPI& api, const GrayImage& image, ImageBand band,
                              const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point finishBy) {
    const TesseractLibrary& library = tess();
    runSerially();
    // Only the band's rows are copied into Tesseract's image.
    library.BaseAPISetImage(&api, image.pixels.data() + static_cast<std::ptrdiff_t>(band.top) * image.width,
                            image.width, band.height, 1, image.width);
    // The capture is twice the screen's size: about 192 dots per inch for a 96-dpi screen. Saying so spares
    // Tesseract its guess (and its warning about it).
    library.BaseAPISetSourceResolution(&api, 192);
    const std::unique_ptr<ETEXT_DESC, void (*)(ETEXT_DESC*)> monitor(library.MonitorCreate(), library.MonitorDelete);
    monitor->cancel = &cancelRequested;
    monitor->cancel_this = const_cast<std::atomic<bool>*>(&cancelled);
    if (finishBy != std::chrono::steady_clock::time_point::max()) monitor->end_time = finishBy;
    const int status = library.BaseAPIRecognize(&api, monitor.get());
    const bool late = status != 0 && std::chrono::steady_clock::now() >= finishBy;
    if (cancelled.load() || (status != 0 && !late)) {
      library.BaseAPIClear(&api);
      if (cancelled.load()) return {{}, false};
      throw std::runtime_error("Tesseract could not recognize the image");
    }
    RecognizedLines read{{}, !late};
    // An empty page's iterator gives no line's text and no next line.
    const std::unique_ptr<TessResultIterator, void (*)(TessResultIterator*)> iterator(library.BaseAPIGetIterator(&api),
                                                                                      library.ResultIteratorDelete);
    if (iterator) {
      do {
        const std::unique_ptr<char, void (*)(const char*)> line(
            library.ResultIteratorGetUTF8Text(iterator.get(), tesseract::RIL_TEXTLINE), library.DeleteText);
        if (!line) continue;
        if (late && std::string_view(line.get()).find_first_not_of(" \n") == std::string_view::npos) continue;
        read.lines.emplace_back(line.get());
      } while (library.ResultIteratorNext(iterator.get(), tesseract::RIL_TEXTLINE) != 0);
    }
    library.BaseAPIClear(&api);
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
  const std::vector<TessBaseAPI*> instances = impl_->loadedInstances();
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
