// Tesseract's reading of a window of an editor's dense 13-pixel text: the window is drawn off screen at each size up
// to 2560 × 1600 and turned into the gray image a capture hands recognition (each side doubled, capped at 2,560 and
// 1,600), as the program does. Figures: characters read per second (non-blank characters of the recognized text),
// the share of the window's English words found, and, under the program's 1.5-second deadline through the
// recognition worker, how much of the window was read and whether the deadline ever won. Compared: the former way
// (one Tesseract over the whole image, automatic page segmentation), threads, band heights, page segmentation
// modes and the word lists.
#include <benchmark/benchmark.h>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/ocr/TesseractTextRecognizer.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "screen/BoundedScreenOCRWorker.hpp"
#include "screen/DefaultScreenCapture.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"
#include "screen_linux/ScreenWindowChild.hpp"
#include "support/RunTask.hpp"

namespace {

using namespace roridud;

// One window's image and what it shows.
struct DenseWindow {
  GrayImage image;
  std::map<std::string, int> words;  // English words of four letters or more, with their counts
  int wordCount = 0;
  std::map<std::string, int> chinese;  // Chinese characters, with their counts
  int chineseCount = 0;
};

std::map<std::string, int> chineseOf(const std::string& text) {
  std::map<std::string, int> characters;
  for (std::size_t at = 0; at + 3 <= text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The common CJK ideographs, U+4E00 to U+9FFF, are three bytes from 0xE4 to 0xE9.
    if (byte >= 0xE4 && byte <= 0xE9) {
      ++characters[text.substr(at, 3)];
      at += 2;
    }
  }
  return characters;
}

// The share of `expected` (counted characters or words) that `read` holds.
double shareFound(const std::map<std::string, int>& expected, int total, const std::map<std::string, int>& read) {
  int found = 0;
  for (const auto& [unit, count] : expected) {
    if (const auto hit = read.find(unit); hit != read.end()) found += std::min(count, hit->second);
  }
  return total == 0 ? 0 : static_cast<double>(found) / total;
}

std::map<std::string, int> wordsOf(const std::string& text) {
  std::map<std::string, int> words;
  std::string word;
  const auto flush = [&] {
    if (word.size() >= 4) ++words[word];
    word.clear();
  };
  for (const char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

DenseWindow denseWindow(int width, int height) {
  static std::map<std::pair<int, int>, DenseWindow> made;
  const auto key = std::make_pair(width, height);
  if (const auto found = made.find(key); found != made.end()) return found->second;
  QImage canvas(width, height, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  QFont font("DejaVu Sans Mono");
  font.setPixelSize(13);
  const QFontMetrics metrics(font);
  std::vector<std::string> lines =
      testing::denseScreenLines((width - 16) / metrics.horizontalAdvance('x'), (height - 16) / metrics.lineSpacing());
  QPainter painter(&canvas);
  painter.setFont(font);
  painter.setPen(Qt::black);
  // Laid out as a label lays it out (a line of Chinese, from a fallback font, is a little taller), with as many
  // lines as fit: those left out are not expected either.
  const QRect area(8, 8, width - 16, height - 16);
  const int flags = Qt::AlignLeft | Qt::AlignTop;
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  while (!lines.empty() && metrics.boundingRect(area, flags, QString::fromStdString(all)).height() > area.height()) {
    all.erase(all.size() - lines.back().size() - 1);
    lines.pop_back();
  }
  painter.drawText(area, flags, QString::fromStdString(all));
  painter.end();
  const auto side = [](int points, std::int64_t maximum) {
    return static_cast<int>(*ScreenCaptureDimensionPolicy::pixels(points, ScreenCaptureDimensionPolicy::kScale, maximum));
  };
  DenseWindow window;
  window.image = grayFromPixels(canvas.constBits(), width, height, static_cast<int>(canvas.bytesPerLine()), 0xFF0000u,
                                0xFF00u, 0xFFu, side(width, ScreenCaptureDimensionPolicy::kMaximumWidth),
                                side(height, ScreenCaptureDimensionPolicy::kMaximumHeight));
  window.words = wordsOf(all);
  for (const auto& [word, count] : window.words) window.wordCount += count;
  window.chinese = chineseOf(all);
  for (const auto& [character, count] : window.chinese) window.chineseCount += count;
  return made.emplace(key, std::move(window)).first->second;
}

std::size_t nonBlank(const std::vector<std::string>& lines) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    for (std::size_t at = 0; at < line.size(); ++at) {
      const auto byte = static_cast<unsigned char>(line[at]);
      // UTF-8 continuation bytes are part of the character before them.
      if ((byte & 0xC0u) != 0x80u && std::isspace(byte) == 0) ++count;
    }
  }
  return count;
}

// The share of the window's English words, and of its Chinese characters, that the recognized text holds.
double wordsFound(const DenseWindow& window, const std::string& text) {
  return shareFound(window.words, window.wordCount, wordsOf(text));
}
double chineseFound(const DenseWindow& window, const std::string& text) {
  return shareFound(window.chinese, window.chineseCount, chineseOf(text));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096 / (1024 * 1024);
}

// Engines by their options, loaded once each (the models take a while); let go of in main(), before Tesseract's
// own caches go at the exit.
using EngineKey = std::tuple<std::size_t, int, int, bool>;
std::map<EngineKey, std::unique_ptr<TesseractTextRecognizer>>& engines() {
  static std::map<EngineKey, std::unique_ptr<TesseractTextRecognizer>> loaded;
  return loaded;
}

// The resident memory each engine's loading added, by its options.
std::map<EngineKey, double>& loadedMiB() {
  static std::map<EngineKey, double> added;
  return added;
}

TesseractTextRecognizer& engine(const TesseractTextRecognizer::Options& options) {
  const EngineKey key{options.threads, options.bandHeight, options.pageSegmentation, options.dictionary};
  auto& slot = engines()[key];
  if (!slot) {
    const double before = residentMiB();
    slot = std::make_unique<TesseractTextRecognizer>(options);
    slot->prepare();
    loadedMiB()[key] = residentMiB() - before;
  }
  return *slot;
}

// The whole window read with `options`, as often as the benchmark asks.
void readWhole(benchmark::State& state, const DenseWindow& window, const TesseractTextRecognizer::Options& options) {
  TesseractTextRecognizer& reader = engine(options);
  const std::atomic<bool> cancelled = false;
  std::size_t characters = 0;
  double found = 0;
  double foundChinese = 0;
  for (auto _ : state) {
    const std::vector<std::string> lines =
        reader.recognizeLines(window.image, cancelled, std::chrono::steady_clock::time_point::max(), {}).lines;
    characters = nonBlank(lines);
    found = wordsFound(window, joined(lines));
    foundChinese = chineseFound(window, joined(lines));
  }
  state.counters["chinese_found"] = foundChinese;
  state.counters["chars"] = static_cast<double>(characters);
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(characters) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["words_found"] = found;
  state.counters["threads"] = static_cast<double>(reader.threads());
}

// Each window size read whole by the program's engine (bands on up to four threads, a block of text each).
void BM_WholeWindow(benchmark::State& state) {
  readWhole(state, denseWindow(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))), {});
}

// The former way: one Tesseract over the whole image with automatic page segmentation.
void BM_FormerWholeImage(benchmark::State& state) {
  TesseractTextRecognizer::Options options;
  options.threads = 1;
  options.bandHeight = 1'000'000;
  options.pageSegmentation = 3;
  readWhole(state, denseWindow(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))), options);
}

// The recognition worker as the program builds it (the 1.5-second deadline) over the program's engine: how much
// of each window it hands back, and how often the deadline answered instead (timed_out, which must stay 0).
void BM_WithinTheDeadline(benchmark::State& state) {
  const DenseWindow& window = denseWindow(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TesseractTextRecognizer::Options options;
  if (state.range(2) != 0) options.bandHeight = static_cast<int>(state.range(2));
  TesseractTextRecognizer& reader = engine(options);
  BoundedScreenOCRWorker worker(DefaultScreenCapture::kRecognitionDeadlineSeconds, SystemClock::shared(),
                                BoundedScreenOCRWorker::recognitionWith(reader));
  SerialQueue awaiting("bench-awaiting");
  auto image = std::make_shared<const GrayImage>(window.image);
  int timedOut = 0;
  int partial = 0;
  double found = 0;
  std::size_t characters = 0;
  double longestMs = 0;
  for (auto _ : state) {
    // Each round starts with the worker idle: an overrun's recognition still ending would make it busy.
    while (worker.isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto began = std::chrono::steady_clock::now();
    auto outcome = roridud::testing::runTask(worker.recognizeText(image).on(awaiting));
    longestMs = std::max(longestMs,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (outcome.hasError()) {
      ++timedOut;
      continue;
    }
    const ScreenRecognizedText read = std::move(outcome).value();
    partial += read.wholeImage ? 0 : 1;
    characters = nonBlank({read.text});
    found = wordsFound(window, read.text);
  }
  // Of the whole window: what one reading within the deadline handed back.
  state.counters["chars"] = static_cast<double>(characters);
  state.counters["words_found"] = found;
  state.counters["partial"] = partial;
  state.counters["timed_out"] = timedOut;
  state.counters["longest_answer_ms"] = longestMs;
}

// Threads for a 2400 × 1500 window, with the memory their models take.
void BM_Threads(benchmark::State& state) {
  TesseractTextRecognizer::Options options;
  options.threads = static_cast<std::size_t>(state.range(0));
  readWhole(state, denseWindow(2400, 1500), options);
  state.counters["models_MiB"] =
      loadedMiB()[{options.threads, options.bandHeight, options.pageSegmentation, options.dictionary}];
}

// Band heights (rows of the capture) for a 2400 × 1500 window on four threads.
void BM_BandHeight(benchmark::State& state) {
  TesseractTextRecognizer::Options options;
  options.threads = 4;
  options.bandHeight = static_cast<int>(state.range(0));
  readWhole(state, denseWindow(2400, 1500), options);
}

// Tesseract's page segmentation modes within the bands, on one thread, for a strip of a 1920-wide window:
// 3 automatic, 4 one column, 6 one block, 11 sparse text.
void BM_PageSegmentation(benchmark::State& state) {
  TesseractTextRecognizer::Options options;
  options.threads = 1;
  options.pageSegmentation = static_cast<int>(state.range(0));
  readWhole(state, denseWindow(1920, 300), options);
}

// The models' word lists on and off (one block per band, one thread).
void BM_WordLists(benchmark::State& state) {
  TesseractTextRecognizer::Options options;
  options.threads = 1;
  options.dictionary = state.range(0) != 0;
  readWhole(state, denseWindow(1920, 300), options);
}

BENCHMARK(BM_WholeWindow)
    ->Args({1280, 800})
    ->Args({1600, 1000})
    ->Args({1920, 1200})
    ->Args({2400, 1500})
    ->Args({2560, 1600})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FormerWholeImage)
    ->Args({1280, 800})
    ->Args({2400, 1500})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->ReportAggregatesOnly(true);
// The third argument: band height (0: the program's).
BENCHMARK(BM_WithinTheDeadline)
    ->Args({1280, 800, 0})
    ->Args({1600, 1000, 0})
    ->Args({1920, 1200, 0})
    ->Args({2400, 1500, 0})
    ->Args({2560, 1600, 0})
    ->Args({1280, 800, 32})
    ->Args({1280, 800, 256})
    ->Args({2400, 1500, 32})
    ->Args({2400, 1500, 256})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_Threads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_BandHeight)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageSegmentation)->Arg(3)->Arg(4)->Arg(6)->Arg(11)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WordLists)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Fonts without a display: the window is drawn into memory.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qtArgc = 1;
  char name[] = "bench_screen_text_recognition";
  char* qtArgv[] = {name, nullptr};
  QGuiApplication application(qtArgc, qtArgv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  engines().clear();
  return 0;
}
