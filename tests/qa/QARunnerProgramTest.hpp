#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/ProcessBudget.hpp"
#include "support/RealProgramOnXvfb.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// The real program under one of the outside runners of tools/qa-runner, as a QA campaign meets it: the runner makes
// the owner-only campaign directory and its manifest bound to the program's digest, starts the program as its
// child with the mode's variables in a home of the test's own, and prints one JSON report of what it found.
class QARunnerProgramTest : public RealProgramOnXvfbTest {
 protected:
  static std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // A variable of the program's own environment given another value, or taken away (none).
  using Overrides = std::map<std::string, std::optional<std::string>>;

  // `runner` names a script of tools/qa-runner, `mode` its subcommand; `options` follow the common ones.
  json::Value runRunner(const std::string& runner, const std::string& mode, const std::vector<std::string>& options,
                        const Overrides& overrides = {}) {
    const std::string command = runnerCommand(runner, mode, options, overrides);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[65536];
    for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
    return json::parse(output, json::ParseOptions{.mode = json::ParseMode::lenient});
  }

  // The runner's command line, for a test that runs it inside something else.
  std::string runnerCommand(const std::string& runner, const std::string& mode, const std::vector<std::string>& options,
                            const Overrides& overrides = {}) {
    const std::string leakOptions = leakSuppressions(home.path(), kDesktopLibrariesThatKeepAllocations);
    // The runner hands the program its own environment too: a variable taken away is taken from both.
    std::string command = "env";
    for (const auto& [name, value] : overrides) command += value ? "" : " -u " + shellQuoted(name);
    command += " /usr/bin/python3 " + shellQuoted(checkoutPath(("tools/qa-runner/" + runner).c_str())) +
                          " " + mode + " --program " + shellQuoted(RORIDUD_EXECUTABLE) + " --work-dir " +
                          shellQuoted(work.path().string()) + " --timeout " + std::to_string(processBudget.count());
    const std::vector<std::string> variables{
        "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
        "XDG_STATE_HOME=" + (home.path() / ".local/state").string(),
        "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
        "XDG_CONFIG_HOME=" + (home.path() / ".config").string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
        "DISPLAY=" + xvfb->display(), std::string("QT_QPA_PLATFORM=xcb"), "LSAN_OPTIONS=" + leakOptions};
    for (const std::string& variable : variables) {
      if (!overrides.contains(variable.substr(0, variable.find('=')))) command += " --env " + shellQuoted(variable);
    }
    for (const auto& [name, value] : overrides) command += value ? " --env " + shellQuoted(name + "=" + *value) : "";
    for (const std::string& option : options) command += " " + shellQuoted(option);
    return command;
  }

  TemporaryDirectory home;
  TemporaryDirectory runtime;
  TemporaryDirectory work;
};

}  // namespace roridud::testing
