// What one log line costs: redaction through every rule, and an owner-only append (open, check, write, close
// per line), each beside its natural baseline: one compiled regular expression over the same line, and a
// write to a descriptor held open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "AdversarialTextShapes.hpp"
#include "base/Bytes.hpp"
#include "base/Regex.hpp"
#include "foundation/Log.hpp"
#include "foundation/SecureLogSink.hpp"

namespace {

using namespace roridud;

const std::string kTypicalLine =
    "dictation finished session 1234abcd route=default cwd=/home/alice/project upstream: 502 from gateway";
const std::string kPlainLine = "audio engine started with 24000 Hz mono output, 2 buffers queued, latency ok";
const std::string kLogLine = "2025-01-02T03:04:05Z dictation finished session [redacted] in 812 ms, 14 words\n";

void BM_RedactTypicalLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Log::redact(kTypicalLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactTypicalLine);

void BM_RedactPlainLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Log::redact(kPlainLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactPlainLine);

void BM_BaselineOneRegexReplace(benchmark::State& state) {
  const Regex session(R"((?i)\bsession\s+[A-Za-z0-9._:-]{4,})");
  for (auto _ : state) benchmark::DoNotOptimize(session.replaceAll(kTypicalLine, "session [redacted]"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineOneRegexReplace);

// One 64 KiB line of each adversarial shape: the goal is at most 1 us per character.
void BM_RedactAdversarialLine(benchmark::State& state) {
  const auto& shape = bench::kAdversarialShapes.at(static_cast<std::size_t>(state.range(0)));
  const std::string line = bench::adversarialText(shape, 64 * 1024);
  state.SetLabel(std::string(shape.name));
  for (auto _ : state) benchmark::DoNotOptimize(Log::redact(line));
  state.counters["per_char"] = benchmark::Counter(static_cast<double>(line.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_RedactAdversarialLine)->DenseRange(0, bench::kAdversarialShapes.size() - 1)->Unit(benchmark::kMillisecond);

// One 4 KiB line, which the rules read whole, of plain prose that holds key words and of each adversarial
// shape (the goal: under 1 ms a line).
void BM_RedactLine4KiB(benchmark::State& state) {
  std::string line;
  if (state.range(0) == 0) {
    while (line.size() < 4096) line += "the session ended early; access to the shared notes stays as it was for one more week. ";
    line.resize(4096);
    state.SetLabel("plain prose");
  } else {
    const auto& shape = bench::kAdversarialShapes.at(static_cast<std::size_t>(state.range(0) - 1));
    line = bench::adversarialText(shape, 4096);
    state.SetLabel(std::string(shape.name));
  }
  for (auto _ : state) benchmark::DoNotOptimize(Log::redact(line));
}
BENCHMARK(BM_RedactLine4KiB)->DenseRange(0, bench::kAdversarialShapes.size())->Unit(benchmark::kMillisecond);

std::filesystem::path benchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "roridud-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_SecureLogSinkAppend(benchmark::State& state) {
  const std::filesystem::path directory = benchDirectory();
  SecureLogSink sink(directory / "logs", "Roridud.log", Log::kMaximumBytes);
  for (auto _ : state) benchmark::DoNotOptimize(sink.append(asBytes(kLogLine)));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLogLine.size()));
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SecureLogSinkAppend);

void BM_BaselineWriteToOpenFile(benchmark::State& state) {
  const std::filesystem::path directory = benchDirectory();
  const int file = ::open((directory / "plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(file, kLogLine.data(), kLogLine.size()));
  }
  ::close(file);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLogLine.size()));
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_BaselineWriteToOpenFile);

}  // namespace

BENCHMARK_MAIN();
