// The Memory Card's save as a user meets it, on the production combination (see ProductionDictation.hpp): the real
// program, a held "remember" answered by the gateway double's agent with a memory proposal, the card up, and the
// card's save chord (Alt+Super+Return) pressed through XTest; measured from the chord's press to the card's status
// reading "Saved" as an assistive tool reads it (the badge's accessible description, over AT-SPI). N rounds (20
// unless told), each a fact of its own; median, 95th percentile and worst case.
//
//   bench_e2e_memory_card_save [--rounds=N] [--reading-ms=M] [--loads=quiet,hog]
//
// M: how long the card is up before the chord (700 ms unless told; 0 confirms the moment it shows).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "ProductionDictation.hpp"
#include "support/AtspiFind.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/QtDesktopProbe.hpp"
#include "support/XTestTyping.hpp"

namespace roridud::bench {
namespace {

std::string remembered(std::size_t round) { return "记住第" + std::to_string(round) + "次出差去上海"; }
std::string fact(std::size_t round) { return "第" + std::to_string(round) + "次出差去上海"; }

// Every hold hears the next round's request to remember, whose agent proposes that round's fact.
json::Value rememberScenario(std::size_t rounds) {
  json::Value scripts = json::Value::object();
  for (std::size_t round = 1; round <= rounds; ++round) {
    scripts[remembered(round)] =
        json::Value{{"kind", "memory"},
                    {"arguments", json::Value{{"content", fact(round)}, {"destination_source_id", nullptr},
                                              {"intent", "remember"}, {"namespace", "travel"},
                                              {"record_id", nullptr}, {"retention", "Until I delete it"},
                                              {"scope", "personal"}, {"sensitivity", "personal"}}}};
  }
  json::Value scenario = e2e::gatewayScenario(e2e::transcriptFinal(remembered(rounds), 0.92), json::Value{{"scripts", scripts}});
  auto& rules = scenario["connections"][0]["rules"];
  const json::Value last = rules.back();
  rules.erase(rules.end() - 1);
  for (std::size_t round = 1; round <= rounds; ++round) {
    json::Value rule = last;
    rule["times"] = 1;
    rule["do"][0]["send"] = e2e::transcriptFinal(remembered(round), 0.92);
    rules.push_back(rule);
  }
  return scenario;
}

// The card's status badge as an assistive tool reads it: the description of the element named "Memory status".
std::string cardStatus(pid_t pid) {
  std::string said;
  (void)testing::atspiFindInApplication(pid, [&](AtspiAccessible* node) {
    if (testing::atspiText(atspi_accessible_get_name(node, nullptr)) != "Memory status") return false;
    said = testing::atspiText(atspi_accessible_get_description(node, nullptr));
    return true;
  });
  return said;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return NAN;
  std::ranges::sort(samples);
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::max<std::size_t>(rank, 1) - 1];
}

int run(const std::string& load, std::size_t rounds, std::chrono::milliseconds reading) {
  testing::TemporaryDirectory home, runtime, gatewayFiles;
  EndToEndDesktop& desktop = productionDesktop();
  const auto gateway = desktop.startGateway(gatewayFiles.path(), rememberScenario(rounds));
  // With the speech service, as a user who hears answers has it.
  ProductionProgram program(*gateway, home.path(), runtime.path(),
                            R"(,"tts_url":"https://)" + desktop.tts().host() + R"(")");
  if (!program.error().empty()) {
    std::cerr << program.error() << "\n";
    return 1;
  }
  const std::string display = desktop.display();
  const auto occurrences = [&](const std::string& line) {
    const std::string log = program.log();
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  };
  std::vector<double> toSaved;
  for (std::size_t round = 1; round <= rounds; ++round) {
    // The request said with the key held: pressed until a turn starts (a press before the store opened is
    // refused), let go once a second of it reached the gateway.
    const std::size_t starts = program.count("text", "turn.start");
    const std::size_t audioBefore = program.records().audioBytes;
    bool started = false;
    for (const auto bound = std::chrono::steady_clock::now() + 60s; !started && std::chrono::steady_clock::now() < bound;) {
      const std::size_t refusals = occurrences("听写尚未就绪") + occurrences("听写麦克风准备失败");
      (void)testing::sendKeyEvents(display.c_str(), testing::kControlRKeysym, {{XCB_KEY_PRESS}});
      bool refused = false;
      e2e::eventually([&] {
        started = program.count("text", "turn.start") > starts;
        refused = !started && occurrences("听写尚未就绪") + occurrences("听写麦克风准备失败") > refusals;
        return started || refused;
      });
      if (!started) {
        (void)testing::sendKeyEvents(display.c_str(), testing::kControlRKeysym, {{XCB_KEY_RELEASE}});
        std::this_thread::sleep_for(500ms);
      }
    }
    (void)program.awaitRecords(
        [&](const auto& seen) { return seen.audioBytes >= audioBefore + e2e::kOneSecondOfAudio; }, 60s);
    (void)testing::sendKeyEvents(display.c_str(), testing::kControlRKeysym, {{XCB_KEY_RELEASE, 500}});
    const bool shown = e2e::eventually([&] {
      return occurrences("memory review event memory.review_visible") >= round &&
             cardStatus(program.pid()) == "Needs review";
    });
    if (!shown) {
      std::cerr << load << " round " << round << ": the card never came up\n" << program.log();
      return 1;
    }
    // A user reads the card before confirming it (or knows it and confirms at once).
    std::this_thread::sleep_for(reading);
    const auto pressed = std::chrono::steady_clock::now();
    testing::pressChord(display.c_str(), {testing::kAltKeysym, testing::kSuperKeysym}, testing::kReturnKeysym);
    std::optional<double> saved;
    const auto since = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
    };
    for (const auto bound = pressed + 30s; !saved && std::chrono::steady_clock::now() < bound;) {
      if (cardStatus(program.pid()).starts_with("Saved")) saved = since();
    }
    if (!saved) {
      std::cerr << load << " round " << round << ": never saved\n" << program.log();
      return 1;
    }
    toSaved.push_back(*saved);
    std::cerr << load << " " << round << "/" << rounds << ": chord to Saved " << *saved << " ms\n";
    // A saved card that is still up is closed by the next card: the next request need not wait for it.
  }
  std::printf("Memory Card save, %s machine, %zu rounds, chord -> \"Saved\" read over AT-SPI: median %.1f, p95 %.1f, "
              "max %.1f ms\n",
              load.c_str(), rounds, percentile(toSaved, 50), percentile(toSaved, 95), percentile(toSaved, 100));
  return 0;
}

}  // namespace
}  // namespace roridud::bench

int main(int argc, char** argv) {
  using namespace roridud::bench;
  std::size_t rounds = 20;
  std::vector<std::string> loads{"quiet"};
  std::chrono::milliseconds reading{700};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--rounds=")) {
      rounds = std::stoul(argument.substr(9));
    } else if (argument.starts_with("--reading-ms=")) {
      reading = std::chrono::milliseconds(std::stol(argument.substr(13)));
    } else if (argument.starts_with("--loads=")) {
      loads = commaList(argument.substr(8));
    } else {
      std::cerr << "usage: " << argv[0] << " [--rounds=N] [--reading-ms=M] [--loads=quiet,hog]\n";
      return 2;
    }
  }
  if (!productionDesktopStarted()) return 1;
  for (const std::string& load : loads) {
    std::optional<roridud::testing::CpuHog> hog;
    if (load == "hog") hog.emplace();
    if (const int failed = run(load, rounds, reading)) return failed;
  }
  return 0;
}
