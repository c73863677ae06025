// The bar dictation must clear, on the production combination (see ProductionDictation.hpp): N dictations (50
// unless told) into each editor, once on a quiet machine and once beside a processor hog on every core, and a
// table per editor of what became of them. Each editor gets a program, a gateway and a home of its own, started
// afresh, so that a session's first tap is among the dictations and one editor's faults do not carry into the
// next one's.
//
//   bench_e2e_dictation_bar [--dictations=N] [--editors=qt,mousepad,gedit,chromium] [--loads=quiet,hog]
//
// Too long for CI; a run of the defaults takes about half an hour.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "ProductionDictation.hpp"
#include "support/CpuHogProcess.hpp"

namespace roridud::bench {
namespace {

struct Tally {
  std::size_t dictations = 0;
  std::map<Landing, std::size_t> landings;
  std::size_t targetChangedWithoutFocusChange = 0;
  std::size_t focusMoved = 0;
  std::map<std::string, std::size_t> messages;
  std::map<std::string, std::size_t> pressRefusals;
  std::vector<double> finalToText;
};

std::string percentile(std::vector<double> samples, std::size_t percent) {
  if (samples.empty()) return "-";
  std::ranges::sort(samples);
  const std::size_t rank = std::max<std::size_t>((samples.size() * percent + 99) / 100, 1);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", samples[rank - 1]);
  return buffer;
}

// The machine's load averages, from /proc/loadavg: a "quiet" run on a shared machine is only as quiet as that.
std::string loadAverages() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print(const std::string& load, Editor editor, const Tally& tally, const std::string& error) {
  std::ostringstream out;
  out << "\n== " << editorName(editor) << ", " << load << " (load average at the end " << loadAverages() << ") ==\n";
  if (!error.empty()) {
    out << "  could not run: " << error << "\n";
    std::cout << out.str() << std::flush;
    return;
  }
  const auto of = [&](Landing landing) {
    const auto found = tally.landings.find(landing);
    return found == tally.landings.end() ? std::size_t{0} : found->second;
  };
  const auto row = [&](const char* name, std::size_t value) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-44s %4zu\n", name, value);
    out << line;
  };
  row("dictations", tally.dictations);
  row("landed exactly and verified", of(Landing::exactVerified));
  row("landed exactly, not verified", of(Landing::exactUnverified));
  row("landed wrong", of(Landing::wrong));
  row("written twice", of(Landing::twice));
  row("not written", of(Landing::notWritten));
  row("field unreadable through AT-SPI", of(Landing::unreadable));
  row("no turn started", of(Landing::notStarted));
  row("\"target changed\" without a focus change", tally.targetChangedWithoutFocusChange);
  row("editor no longer frontmost afterwards", tally.focusMoved);
  out << "  final sent -> text in the field (ms)            median " << percentile(tally.finalToText, 50) << ", p95 "
      << percentile(tally.finalToText, 95) << ", max " << percentile(tally.finalToText, 100) << " (n="
      << tally.finalToText.size() << ")\n";
  for (const auto& [message, times] : tally.messages) out << "  said, " << times << "x: " << message << "\n";
  for (const auto& [message, times] : tally.pressRefusals) out << "  press refused, " << times << "x: " << message << "\n";
  std::cout << out.str() << std::flush;
}

void run(const std::string& load, Editor editor, std::size_t dictations) {
  testing::TemporaryDirectory home, runtime, gatewayFiles, editorHome;
  EndToEndDesktop& desktop = productionDesktop();
  const auto gateway = desktop.startGateway(gatewayFiles.path(), distinctFinalsScenario(dictations));
  ProductionProgram program(*gateway, home.path(), runtime.path());
  if (!program.error().empty()) return print(load, editor, {}, program.error());
  EditorWindow window(editor, editorHome.path());
  if (!window.error().empty()) return print(load, editor, {}, window.error());
  // The field's text as it is before the first dictation (a browser's text area may read with nothing at first).
  if (editor != Editor::chromium) e2e::eventually([&] { return window.text().has_value(); });
  std::string expected = window.text().value_or("");

  Tally tally;
  for (std::size_t i = 1; i <= dictations; ++i) {
    const DictationOutcome outcome = program.dictate(window, expected);
    ++tally.dictations;
    ++tally.landings[outcome.landing];
    if (outcome.targetChanged && !outcome.focusMoved) ++tally.targetChangedWithoutFocusChange;
    if (outcome.focusMoved) ++tally.focusMoved;
    if (!outcome.message.empty()) ++tally.messages[outcome.message];
    for (const std::string& refusal : outcome.pressRefusals) ++tally.pressRefusals[refusal];
    if (outcome.finalToTextMilliseconds) tally.finalToText.push_back(*outcome.finalToTextMilliseconds);
    std::cerr << editorName(editor) << " " << load << " " << i << "/" << dictations << ": "
              << static_cast<int>(outcome.landing)
              << (outcome.finalToTextMilliseconds ? " " + std::to_string(*outcome.finalToTextMilliseconds) + " ms" : "")
              << (outcome.message.empty() ? "" : " " + outcome.message) << "\n";
  }
  if (std::getenv("RORIDUD_BAR_LOG") != nullptr) std::cerr << program.log();
  print(load, editor, tally, "");
}

}  // namespace
}  // namespace roridud::bench

int main(int argc, char** argv) {
  using namespace roridud::bench;
  std::size_t dictations = 50;
  std::vector<std::string> editors{"qt", "mousepad", "gedit", "chromium"};
  std::vector<std::string> loads{"quiet", "hog"};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--dictations=")) {
      dictations = std::stoul(argument.substr(13));
    } else if (argument.starts_with("--editors=")) {
      editors = commaList(argument.substr(10));
    } else if (argument.starts_with("--loads=")) {
      loads = commaList(argument.substr(8));
    } else {
      std::cerr << "usage: " << argv[0] << " [--dictations=N] [--editors=qt,mousepad,gedit,chromium] "
                << "[--loads=quiet,hog]\n";
      return 2;
    }
  }
  const std::map<std::string, Editor> known{
      {"qt", Editor::qt}, {"mousepad", Editor::mousepad}, {"gedit", Editor::gedit}, {"chromium", Editor::chromium}};
  if (!productionDesktopStarted()) return 1;
  for (const std::string& load : loads) {
    std::optional<roridud::testing::CpuHog> hog;
    if (load == "hog") hog.emplace();
    for (const std::string& name : editors) {
      const auto editor = known.find(name);
      if (editor == known.end()) {
        std::cerr << "no editor named " << name << "\n";
        return 2;
      }
      run(load, editor->second, dictations);
    }
  }
  return 0;
}
