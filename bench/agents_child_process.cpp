// The plumbing of provider child processes, against its natural baselines:
//  - line framing of 1 KiB lines read in 16 KiB chunks, against splitting the same chunks at line feeds alone
//    (no bound, no UTF-8 check, no carriage return);
//  - the stdin writer: 64 frames of 64 KiB to a child that reads everything (cat), each frame on a fresh
//    duplicate through the writer's queue, against one blocking write of the same bytes to the same pipe;
//  - a stop of a cooperative group (a shell and two children that end on SIGTERM), from the first signal to the
//    confirmed end of the whole group, against kill and waitpid of a single child.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process/BoundedChildStdinWriter.hpp"
#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ChildProcess.hpp"
#include "agents/process/ProviderProcessContainment.hpp"
#include "agents/process/UTF8LineBuffer.hpp"

namespace {

using namespace roridud;

std::string kibibyteLines(std::size_t totalBytes) {
  std::string line(1023, 'x');
  for (std::size_t i = 0; i < line.size(); i += 7) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  std::string stream;
  while (stream.size() < totalBytes) stream += line;
  return stream;
}

void BM_LineFraming(benchmark::State& state) {
  const std::string stream = kibibyteLines(16 << 20);
  for (auto _ : state) {
    UTF8LineBuffer buffer(4'194'304);
    std::size_t lines = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += 16'384) {
      lines += buffer.append(std::string_view(stream).substr(offset, 16'384)).size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LineFraming)->Unit(benchmark::kMillisecond);

void BM_LineSplittingBaseline(benchmark::State& state) {
  const std::string stream = kibibyteLines(16 << 20);
  for (auto _ : state) {
    std::string pending;
    std::vector<std::string> lines;
    for (std::size_t offset = 0; offset < stream.size(); offset += 16'384) {
      pending.append(std::string_view(stream).substr(offset, 16'384));
      std::size_t start = 0;
      while (const void* found = std::memchr(pending.data() + start, '\n', pending.size() - start)) {
        const std::size_t end = static_cast<const char*>(found) - pending.data();
        lines.emplace_back(pending, start, end - start);
        start = end + 1;
      }
      pending.erase(0, start);
    }
    benchmark::DoNotOptimize(lines.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LineSplittingBaseline)->Unit(benchmark::kMillisecond);

// A child that reads its input to the end, and the write end of that input.
struct ReadingChild {
  ChildPipe input = ChildPipe::make();
  std::shared_ptr<ChildProcess> child;
  ReadingChild() {
    child = ChildProcess::launch({.executable = "/bin/cat", .arguments = {}, .workingDirectory = "/",
                                  .standardInput = input.read.get()});
    input.read.reset();
  }
  ~ReadingChild() {
    input.write.reset();
    (void)child->waitForExitStatus();
  }
};

void BM_StdinWriter64Frames(benchmark::State& state) {
  ReadingChild reader;
  BoundedChildStdinWriter writer("bench-stdin");
  const std::string frame(64 << 10, 'f');
  std::mutex lock;
  std::condition_variable done;
  int completed = 0;
  for (auto _ : state) {
    completed = 0;
    for (int i = 0; i < 64; ++i) {
      writer.enqueue(frame, ::fcntl(reader.input.write.get(), F_DUPFD_CLOEXEC, 0),
                     BoundedChildStdinWriter::deadline(30.0), [&](std::optional<ChildStdinWriteError> error) {
                       if (error) std::abort();
                       const std::lock_guard guard(lock);
                       ++completed;
                       done.notify_all();
                     });
    }
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return completed == 64; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * frame.size()));
}
BENCHMARK(BM_StdinWriter64Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingWriteBaseline(benchmark::State& state) {
  ReadingChild reader;
  const std::string frame(64 << 10, 'f');
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      std::size_t written = 0;
      while (written < frame.size()) {
        const ssize_t count = ::write(reader.input.write.get(), frame.data() + written, frame.size() - written);
        if (count <= 0) std::abort();
        written += static_cast<std::size_t>(count);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * frame.size()));
}
BENCHMARK(BM_BlockingWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits until the shell has started both children and reported it.
std::shared_ptr<ChildProcess> cooperativeGroup() {
  ChildPipe output = ChildPipe::make();
  auto child = ChildProcess::launch({.executable = "/bin/sh",
                                     .arguments = {"-c", "sleep 1000 & sleep 1000 & echo ready; wait"},
                                     .workingDirectory = "/",
                                     .standardOutput = output.write.get()});
  output.write.reset();
  char byte = 0;
  while (::read(output.read.get(), &byte, 1) == 1 && byte != '\n') {
  }
  return child;
}

void BM_StopCooperativeGroup(benchmark::State& state) {
  static constexpr std::array<ProviderProcessContainment::StopRung, 2> ladder{{{SIGTERM, 0.2}, {SIGKILL, 0.5}}};
  for (auto _ : state) {
    const auto child = cooperativeGroup();
    if (!ProviderProcessContainment::hasIsolatedProcessGroup(child)) std::abort();
    const auto start = std::chrono::steady_clock::now();
    if (!ProviderProcessContainment::climbStopLadder(child, ladder)) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)child->waitForExitStatus();
  }
}
BENCHMARK(BM_StopCooperativeGroup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_KillAndReapBaseline(benchmark::State& state) {
  for (auto _ : state) {
    const auto child =
        ChildProcess::launch({.executable = "/bin/sleep", .arguments = {"1000"}, .workingDirectory = "/"});
    const auto start = std::chrono::steady_clock::now();
    ::kill(child->pid(), SIGTERM);
    (void)child->waitForExitStatus();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_KillAndReapBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
