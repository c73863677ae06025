// Normalizing provider output lines into agent events: 100,000 JSON lines of mixed kinds and sizes (hook events,
// stream-JSON results and assistant records with and without a voice summary, dotted thread, turn and item
// events, errors with long and unsafe messages, uninteresting and malformed lines), each timed on its own for
// the median per line, against the bare JSON parse of the same lines; and lines that are refused (malformed at
// their very end) from 256 KiB to the 4 MiB bound, and well-formed lines whose message fills them, whose time
// must grow linearly with their size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "agents/provider/AgentEventNormalizer.hpp"
#include "base/Json.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace {

using namespace roridud;

const SpeechLanguagePolicy& languages() {
  static const SpeechLanguagePolicy policy([](std::string_view) -> std::optional<std::string> { return "en"; });
  return policy;
}

std::string words(std::mt19937& random, std::size_t count) {
  static const char* const vocabulary[] = {"build", "tests", "refactor", "module", "passes", "the", "config",
                                           "parser", "review", "änderung", "继续", "fixed"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += vocabulary[random() % std::size(vocabulary)];
  }
  return text;
}

std::vector<std::string> mixedLines() {
  std::mt19937 random(20261216);
  std::vector<std::string> lines;
  lines.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    const std::size_t size = 1 + random() % (random() % 10 == 0 ? 400 : 24);
    switch (random() % 12) {
      case 0:
        lines.push_back(R"({"hook_event":"PermissionRequest","tool_name":"Edit","session_id":"s-)" +
                        std::to_string(i) + R"("})");
        break;
      case 1:
        lines.push_back(R"({"type":"result","subtype":"success","is_error":false,"result":")" + words(random, size) +
                        R"(\nRORIDUD_VOICE_SUMMARY: )" + words(random, 6) + R"("})");
        break;
      case 2:
        lines.push_back(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
                        words(random, size) + R"("},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})");
        break;
      case 3:
        lines.push_back(R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
                        R"(","type":"agent_message","text":")" + words(random, size) + R"("}})");
        break;
      case 4:
        lines.push_back(R"({"type":"turn.started"})");
        break;
      case 5:
        lines.push_back(R"({"type":"error","message":")" + words(random, size) + R"("})");
        break;
      case 6:
        lines.push_back(R"({"type":"error","message":"export API_KEY=sk_live_)" + std::to_string(i) +
                        R"(abcdefgh and )" + words(random, size) + R"("})");
        break;
      case 7:
        lines.push_back(R"({"hookEvent":"Notification","notification_type":"idle_prompt","message":")" +
                        words(random, size) + R"("})");
        break;
      case 8:
        lines.push_back(R"({"type":"system","subtype":"init","cwd":"/home/me/project","tools":["Bash","Edit"]})");
        break;
      case 9:
        lines.push_back(R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                        words(random, size) + R"("}]}})");
        break;
      case 10:
        lines.push_back(R"({"type":"turn.completed","usage":{"input_tokens":)" + std::to_string(random() % 9000) +
                        R"(,"output_tokens":120}})");
        break;
      default:
        lines.push_back(R"({"type":"item.updated","item":{"text":")" + words(random, size) + R"(")");  // cut off
        break;
    }
  }
  return lines;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = mixedLines();
  return all;
}

void reportPerLine(benchmark::State& state, std::vector<double>& microseconds) {
  std::ranges::sort(microseconds);
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p95_us"] = microseconds[microseconds.size() * 95 / 100];
  state.counters["p999_us"] = microseconds[microseconds.size() * 999 / 1000];
  state.counters["lines"] = static_cast<double>(microseconds.size());
}

template <class Work>
void timeEachLine(benchmark::State& state, Work work) {
  std::vector<double> microseconds;
  microseconds.reserve(lines().size() * 2);
  for (auto _ : state) {
    for (const auto& line : lines()) {
      const auto start = std::chrono::steady_clock::now();
      work(line);
      const auto end = std::chrono::steady_clock::now();
      microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  reportPerLine(state, microseconds);
}

void BM_Normalize100kMixedLines(benchmark::State& state) {
  timeEachLine(state, [](const std::string& line) {
    benchmark::DoNotOptimize(AgentEventNormalizer::parse(line, AgentSource::claude, languages()));
  });
}

void BM_ParseOnly100kMixedLines(benchmark::State& state) {
  timeEachLine(state, [](const std::string& line) {
    try {
      benchmark::DoNotOptimize(json::parse(line, {.mode = json::ParseMode::lenient}));
    } catch (const json::JsonException&) {
    }
  });
}

// A line of the given size that is a valid record up to its last byte, which breaks it.
std::string refusedLine(std::size_t bytes) {
  std::string line = R"({"type":"error","message":")";
  line.append(bytes - line.size() - 1, 'x');
  line += '}';  // the string is never closed
  return line;
}

void BM_RefuseLongLine(benchmark::State& state) {
  const std::string line = refusedLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto event = AgentEventNormalizer::parse(line, AgentSource::claude, languages());
    if (event) state.SkipWithError("a malformed line became an event");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetComplexityN(state.range(0));
}

// A well-formed line whose message fills it: the whole message is classified before its detail is cut.
void BM_LongMessageLine(benchmark::State& state) {
  std::string line = R"({"type":"error","message":")";
  std::mt19937 random(7);
  std::string message = words(random, static_cast<std::size_t>(state.range(0)) / 7);
  message.resize(static_cast<std::size_t>(state.range(0)) - line.size() - 2, ' ');
  line += message + R"("})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(AgentEventNormalizer::parse(line, AgentSource::claude, languages()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Normalize100kMixedLines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly100kMixedLines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseLongLine)->RangeMultiplier(2)->Range(256 << 10, 4 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongMessageLine)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
