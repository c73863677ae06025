// The shared sessions document and routing: a spoken prompt routed against 500 sessions (identifiers, English
// and Chinese titles, short and long, a few waiting), each prompt timed on its own for the median, against the
// same rules run as ICU expressions compiled per session; and a 4 MiB "sessions.json" of about 15,000 sessions
// loaded and validated from a temporary home, against a plain read and parse of the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "agents/sessions/AgentSessionRouter.hpp"
#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;

// The list mixes ASCII and non-ASCII titles, so both branches of the title rules get exercised.
// `sessions()` appends the index to each pick, which keeps titles unique even when a name is drawn
// twice.
const char* const kTitles[] = {"billing",  "web",         "payments-api", "支付",   "支付系统", "ui",
                               "Café",     "infra",       "docs site",    "reports", "ledger",   "search",
                               "移动端",   "auth-server", "ml pipeline",  "cli",     "mobile",   "data"};

std::vector<AgentSession> sessions(std::size_t count) {
  // The constant seed repeats the same sources and titles on each run, as long as the draws keep
  // their order: source first, then title. The identifiers don't come from this generator.
  std::mt19937 random(20261216);
  std::vector<AgentSession> all;
  for (std::size_t i = 0; i < count; ++i) {
    AgentSession session;
    session.source = random() % 3 == 0 ? AgentSource::claude : AgentSource::codex;
    session.sessionID = Uuid::random().lowercaseString();
    session.projectTitle = std::string(kTitles[random() % std::size(kTitles)]) + "-" + std::to_string(i);
    session.cwd = "/home/me/src/" + session.projectTitle;
    session.status = "running";
    // Activity falls one second per index, so session 0 is the newest and session 499 stands at
    // 1,799,999,501.
    session.lastActivity = 1'800'000'000.0 - static_cast<double>(i);
    all.push_back(std::move(session));
  }
  return all;
}

const std::vector<std::string>& prompts() {
  static const std::vector<std::string> all = {
      "please run the tests again and tell me what failed",
      "switch to the web-17 project and fix the layout",
      "ask claude to review the migration",
      "切到支付-3项目，看一下为什么退款失败",
      "continue with the billing-42 session",
      "what is the status of 0b6f and the others",
      "I think the café-6 menu is broken",
      "让移动端-12任务继续",
  };
  return all;
}

// The rules of one session as their expressions, each compiled where it is needed.
bool namesByExpressions(const AgentSession& session, const std::string& prompt) {
  // Puts a backslash before each metacharacter so the value matches literally: "web-17" becomes
  // "web\-17". The set is ASCII, so the bytes of multi-byte characters pass through unchanged.
  const auto escaped = [](std::string_view value) {
    std::string out;
    for (const char c : value) {
      if (std::string_view("\\*?+[](){}^$|./-").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  // Lookarounds consume nothing, so a value also matches at either end of the prompt. "web-1" is
  // not found in "web-17", because a digit follows it. The classes hold lower case only, so the
  // caller must fold the prompt first.
  const auto bounded = [&](std::string_view value) {
    return Regex("(?<![a-z0-9])" + escaped(value) + "(?![a-z0-9])").matches(prompt);
  };
  const std::string id = text::lowercased(text::trimmed(session.sessionID));
  // The length check keeps a short identifier from being tried as its own prefix. A four-character
  // fragment such as "0b6f" is too short to match an eight-character prefix.
  if (bounded(id) || (id.size() >= 8 && bounded(id.substr(0, 8)))) return true;
  // A provider's name alone names all of its sessions: "ask claude to review the migration"
  // matches each claude session here, before its title is looked at.
  if (session.source == AgentSource::codex ? bounded("codex") : bounded("claude") || bounded("claude code")) {
    return true;
  }
  const std::string title = text::lowercased(text::trimmed(session.projectTitle));
  const std::string e = escaped(title);
  // Chinese text runs on without spaces, so word bounds can't be used. Instead the title needs a
  // verb before it or a noun after it: "切到支付-3项目" matches title "支付-3" through the first
  // expression.
  if (!text::isAscii(title)) {
    return Regex("(?:交给|发给|切到|打开)\\s*" + e + "(?:项目|会话|任务)?").matches(prompt) ||
           Regex(e + "\\s*(?:项目|会话|任务)").matches(prompt) ||
           Regex("(?:让|继续|转到|去做)\\s*" + e + "(?:项目|会话|任务)?").matches(prompt);
  }
  if (!bounded(title)) return false;
  // Four bytes are enough for a bounded title to count by itself, as with "ui-7". A shorter one,
  // such as "ui", needs a lead-in like "project ui" or "to the ui".
  return title.size() >= 4 ||
         Regex("(?:to|for|project|session|thread)\\s+(?:the\\s+)?" + e + "(?![a-z0-9])").matches(prompt);
}

// Takes one sample per prompt and iteration: eight prompts over 200 iterations give 1,600 samples,
// over 5 iterations 40.
template <class Work>
void timeEachPrompt(benchmark::State& state, Work work) {
  std::vector<double> microseconds;
  for (auto _ : state) {
    for (const std::string& prompt : prompts()) {
      const auto start = std::chrono::steady_clock::now();
      work(prompt);
      microseconds.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::ranges::sort(microseconds);
  // The indexes rely on the sort above and on at least one sample. With 40 samples the median is
  // element 20 and the 95th percentile element 38.
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p95_us"] = microseconds[microseconds.size() * 95 / 100];
}

void BM_Route500Sessions(benchmark::State& state) {
  const std::vector<AgentSession> all = sessions(500);
  timeEachPrompt(state, [&](const std::string& prompt) {
    benchmark::DoNotOptimize(AgentSessionRouter::resolve(prompt, all));
  });
}

void BM_Route500SessionsByCompiledExpressions(benchmark::State& state) {
  const std::vector<AgentSession> all = sessions(500);
  timeEachPrompt(state, [&](const std::string& prompt) {
    // Folded once per prompt, inside the timed work, since `namesByExpressions` compares against
    // lower case.
    const std::string folded = text::lowercased(text::trimmed(prompt));
    std::size_t named = 0;
    for (const AgentSession& session : all) named += namesByExpressions(session, folded) ? 1 : 0;
    benchmark::DoNotOptimize(named);
  });
}

// A sessions document of exactly 4 MiB in a temporary home, dated `generatedAt`.
struct FullDocument {
  FullDocument() {
    std::filesystem::create_directories(AppPaths::agentVoiceState());
    std::string text;
    std::size_t count = 15'000;
    // Rebuilds the document with 200 fewer sessions until its text fits, so the subtraction below
    // can't wrap around.
    for (;; count -= 200) {
      text = json::write(AgentSessionRegistryDocument{.generatedAt = 1'800'000'000, .sessions = sessions(count)}
                             .toJson());
      if (text.size() <= 4'194'304) break;
    }
    // JSON allows trailing whitespace, so the spaces bring the file to the exact size without
    // changing its content.
    text.append(4'194'304 - text.size(), ' ');
    path = AppPaths::agentVoiceState() / "sessions.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    sessionCount = count;
  }
  // Declared first, so it is constructed before the constructor body asks `AppPaths` for a folder,
  // and destroyed after the other members.
  testing::TemporaryHome home;
  std::filesystem::path path;
  std::size_t sessionCount = 0;
};

void BM_Load4MiBDocument(benchmark::State& state) {
  const FullDocument document;
  for (auto _ : state) {
    // The time passed in is fixed at 10 seconds after `generatedAt`, below the 60 given with it,
    // so the result doesn't depend on the machine's clock.
    const auto loaded = AgentSessionRegistry::shared().loadValidated(60, Date::fromUnixSeconds(1'800'000'010));
    if (loaded.size() != document.sessionCount) state.SkipWithError("sessions lost");
  }
  state.counters["sessions"] = static_cast<double>(document.sessionCount);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4'194'304);
}

void BM_PlainReadAndParse4MiBDocument(benchmark::State& state) {
  const FullDocument document;
  for (auto _ : state) {
    std::ifstream in(document.path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(json::parse(text, {.mode = json::ParseMode::lenient}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4'194'304);
}

BENCHMARK(BM_Route500Sessions)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route500SessionsByCompiledExpressions)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load4MiBDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadAndParse4MiBDocument)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
