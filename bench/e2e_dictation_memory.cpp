// The real program's resident memory over a long day of dictation, on the production combination (see
// ProductionDictation.hpp): N dictations (1,000 unless told) into the Qt test editor against the gateway double,
// and the program's resident set and its anonymous part read from /proc after its start and after every 25
// dictations (each read after the program had a second to itself). What the program holds must level off once its
// bounded histories are full: after the first 100 dictations the anonymous part stays within 2 MB of where it stood
// then; the run ends with the start's, the 100th's and the last reading side by side, and the growth per dictation
// before and after the 100th. Each reading carries the machine's load (the one-minute average). (The whole set also
// moves with the machine: under memory pressure the kernel drops the program's file-backed pages and reads them
// again.)
//
//   bench_e2e_dictation_memory [--dictations=N] [--every=K]
//
// Too long for CI: each dictation takes about 3 s (a second of voice, the write, and a second and a half watched
// for a second write), so the default run takes about 50 minutes.

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "ProductionDictation.hpp"

namespace roridud::bench {
namespace {

// The resident memory of process `pid` in bytes, as /proc/<pid>/status counts it: the whole set, and its anonymous
// part (the program's own heap and buffers; the file-backed rest is the executable and libraries, which the kernel
// drops and reads again as it needs room); 0 when it cannot be read.
struct Resident {
  std::size_t all = 0;
  std::size_t anonymous = 0;
  double load = 0;  // the machine's one-minute load average when it was read
};

Resident residentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident resident;
  for (std::string line; std::getline(status, line);) {
    const auto kilobytes = [&] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    if (line.starts_with("VmRSS:")) resident.all = kilobytes();
    if (line.starts_with("RssAnon:")) resident.anonymous = kilobytes();
  }
  std::ifstream("/proc/loadavg") >> resident.load;
  return resident;
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

int run(std::size_t dictations, std::size_t every) {
  testing::TemporaryDirectory home, runtime, gatewayFiles, editorHome;
  EndToEndDesktop& desktop = productionDesktop();
  const auto gateway = desktop.startGateway(gatewayFiles.path(), distinctFinalsScenario(dictations));
  ProductionProgram program(*gateway, home.path(), runtime.path());
  if (!program.error().empty()) {
    std::cerr << program.error() << "\n";
    return 1;
  }
  EditorWindow window(Editor::qt, editorHome.path());
  if (!window.error().empty()) {
    std::cerr << window.error() << "\n";
    return 1;
  }
  e2e::eventually([&] { return window.text().has_value(); });
  std::string expected = window.text().value_or("");

  const auto settled = [&] {
    std::this_thread::sleep_for(1s);
    return residentOf(program.pid());
  };
  std::map<std::size_t, Resident> resident{{0, settled()}};
  std::map<Landing, std::size_t> landings;
  const auto print = [&](std::size_t dictation) {
    std::printf("%10zu  %11.1f  %13.1f  %5.1f\n", dictation, megabytes(resident[dictation].all),
                megabytes(resident[dictation].anonymous), resident[dictation].load);
    std::fflush(stdout);
  };
  std::printf("dictations  resident MB  anonymous MB  load\n");
  print(0);
  for (std::size_t i = 1; i <= dictations; ++i) {
    ++landings[program.dictate(window, expected).landing];
    if (i % every == 0 || i == dictations) {
      resident[i] = settled();
      print(i);
    }
  }
  std::printf("landed exactly and verified: %zu of %zu\n", landings[Landing::exactVerified], dictations);
  // Side by side: the start, the 100th dictation (or the first reading after it) and the last reading.
  const auto start = resident.begin();
  const auto after100 = resident.lower_bound(std::min<std::size_t>(100, dictations));
  const auto last = std::prev(resident.end());
  const auto perDictation = [](const auto& from, const auto& to) {
    return (static_cast<double>(to->second.anonymous) - static_cast<double>(from->second.anonymous)) /
           static_cast<double>(to->first - from->first) / 1024.0;
  };
  std::printf("resident MB at %zu, %zu and %zu dictations: %.1f, %.1f, %.1f; anonymous MB %.1f, %.1f, %.1f\n",
              start->first, after100->first, last->first, megabytes(start->second.all),
              megabytes(after100->second.all), megabytes(last->second.all), megabytes(start->second.anonymous),
              megabytes(after100->second.anonymous), megabytes(last->second.anonymous));
  if (after100 != start) {
    std::printf("anonymous growth in the first %zu dictations: %.2f KB a dictation\n", after100->first,
                perDictation(start, after100));
  }
  std::size_t highest = after100->second.anonymous;
  for (auto at = after100; at != resident.end(); ++at) highest = std::max(highest, at->second.anonymous);
  std::printf("anonymous growth after %zu dictations: %.1f MB (to the highest reading since)\n", after100->first,
              megabytes(highest) - megabytes(after100->second.anonymous));
  if (last->first > after100->first) {
    std::printf("anonymous growth from %zu to %zu dictations: %.2f KB a dictation\n", after100->first, last->first,
                perDictation(after100, last));
  }
  return 0;
}

}  // namespace
}  // namespace roridud::bench

int main(int argc, char** argv) {
  std::size_t dictations = 1000;
  std::size_t every = 25;
  for (const std::string& argument : std::vector<std::string>(argv + 1, argv + argc)) {
    if (argument.starts_with("--dictations=")) {
      dictations = std::stoul(argument.substr(13));
    } else if (argument.starts_with("--every=")) {
      every = std::max<std::size_t>(1, std::stoul(argument.substr(8)));
    } else {
      std::cerr << "usage: " << argv[0] << " [--dictations=N] [--every=K]\n";
      return 2;
    }
  }
  if (!roridud::bench::productionDesktopStarted()) return 1;
  return roridud::bench::run(dictations, every);
}
