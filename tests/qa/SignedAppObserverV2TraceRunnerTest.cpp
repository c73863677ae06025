/*
 * Writes a three-line trace through the campaign, then hands the file and a copy of the manifest
 * to the Python runner as a separate program. The untouched trace must come back without faults;
 * the test then joins the same lines in altered ways and expects at least one fault for each
 * result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "ObserverCampaignDirectory.hpp"
#include "support/CheckoutPaths.hpp"

namespace roridud {
namespace observer_trace_runner_test {

using testing::ObserverLaunch;
using std::chrono::milliseconds;

// tools/qa-runner's verdict on a trace file: its faults.
json::Value runnerFaults(const std::filesystem::path& trace, const std::filesystem::path& manifest) {
  // The single quotes keep a path with spaces in one piece; the paths must themselves hold no
  // single quote.
  const std::string command = std::string("/usr/bin/python3 '") + testing::checkoutPath("tools/qa-runner/qa_runner.py") +
                              "' check-observer-trace --trace '" + trace.string() + "' --manifest '" +
                              manifest.string() + "'";
  // The deleter closes the pipe even when parsing throws. The exit status is not looked at, since
  // the verdict is in the printed JSON.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  return json::parse(output)["trace_faults"];
}

// The campaign writes, the runner reads from the format alone: the trace passes as written, and each change of
// its lines that the chain must reveal is refused.
TEST(SignedAppObserverV2TraceRunner, TheRunnerAcceptsTheTraceAndRefusesEveryTamperedOne) {
  ObserverLaunch launch;
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  campaign->recordLaunchLifecycle();
  launch.clock.advance(milliseconds(1500));
  SignedAppObserverV2Attributes muted;
  muted.action = "barge";
  muted.success = true;
  ASSERT_TRUE(campaign->recordActive(SignedAppObserverV2EventName::renderMuted,
                                     SignedAppObserverV2SourceClass::render, muted, false));
  SignedAppObserverV2Attributes closed;
  closed.count = 0;
  closed.zeroEgress = true;
  ASSERT_TRUE(campaign->recordActive(SignedAppObserverV2EventName::audioEgressClosed, std::nullopt, closed, false));
  const std::string trace = testing::readObserverFile(launch.tracePath());
  std::vector<std::string> lines;
  // Each piece keeps its line feed, so joining pieces gives a trace again. The trace must end in a
  // line feed for this walk to finish.
  for (std::size_t at = 0; at < trace.size();) {
    const std::size_t end = trace.find('\n', at);
    lines.push_back(trace.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);

  const auto manifest = launch.manifestRoot.path() / "runner-copy.json";
  testing::writeObserverFile(manifest, json::write(launch.manifest));
  EXPECT_EQ(runnerFaults(launch.tracePath(), manifest), json::Value::array());

  struct Case {
    const char* name;
    std::string text;
  };
  std::string changed = lines[1];
  // Both words have five letters and the JSON stays well formed, so the line's digest is what
  // gives the change away.
  changed.replace(changed.find("barge"), 5, "route");
  const std::vector<Case> cases = {
      {"a changed line", lines[0] + changed + lines[2]},
      {"a dropped line", lines[0] + lines[2]},
      {"two lines swapped", lines[0] + lines[2] + lines[1]},
      {"the first line dropped", lines[1] + lines[2]},
      {"a line written twice", lines[0] + lines[1] + lines[1] + lines[2]},
  };
  for (const Case& c : cases) {
    const auto tampered = launch.evidenceRoot.path() / "tampered.ndjson";
    testing::writeObserverFile(tampered, c.text);
    EXPECT_NE(runnerFaults(tampered, manifest), json::Value::array()) << c.name;
  }
}

}  // namespace observer_trace_runner_test
}  // namespace roridud
