#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/ProviderChildWatch.hpp"
#include "support/ScopedEnvironment.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "providers/claude/ClaudeCLIStreamTransport.hpp"

namespace roridud::testing {

inline constexpr std::chrono::seconds claudeBound = providerChildBound;

using Case = SessionProviderError::Case;

// A program at `folder/name` that runs the fixture's claude mode with `behaviour`, as the transport launches the
// real program.
inline std::string claudeFixtureProgram(const std::filesystem::path& folder, const std::string& behaviour = "script",
                                        const std::string& name = "claude") {
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / name;
  // With exec the interpreter takes over the shell's process, so signals and the exit status
  // concern the fixture directly. The quoted "$@" keeps each launch argument whole.
  std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 '" << RORIDUD_PROVIDER_FIXTURE << "' claude " << behaviour
                         << " \"$@\"\n";
  ::chmod(program.c_str(), 0755);
  return program.string();
}

// What the fixture does once it has read its input, one directive or record a line.
inline void writeClaudeScript(const std::filesystem::path& cwd, const std::vector<std::string>& lines) {
  // Opening truncates, so each call replaces the earlier script; the stream closes on return,
  // before a launch can read it.
  std::ofstream script(cwd / "claude-fixture.script");
  for (const std::string& line : lines) script << line << '\n';
}

// One entry per launch: the arguments and the input line the fixture received.
inline std::vector<json::Value> claudeFixtureLaunches(const std::filesystem::path& cwd) {
  std::vector<json::Value> launches;
  // Before the first launch there is no log, and the result is empty; tests wait on that to see a
  // child start.
  std::ifstream log(cwd / "claude-fixture.log");
  for (std::string line; std::getline(log, line);) launches.push_back(json::parse(line));
  return launches;
}

// The timeout is in seconds. A test of silence passes a short one, such as 2, to avoid waiting out
// the default.
inline std::shared_ptr<ClaudeCLIStreamTransport> claudeTransport(std::string executable,
                                                                  double acceptanceTimeout = 8) {
  ClaudeCLIStreamTransport::Configuration configuration;
  configuration.executable = std::move(executable);
  configuration.acceptanceTimeout = acceptanceTimeout;
  return ClaudeCLIStreamTransport::make(std::move(configuration));
}

// The session ID goes into the arguments alone; the session a handle reports comes from the
// scripted record, which may name another.
inline ClaudeStreamInvocation claudeInvocation(const std::string& executable, const std::filesystem::path& cwd,
                                               const std::string& sessionID = "s-1") {
  return {.executable = executable,
          .arguments = {"-p", "--session-id", sessionID},
          .cwd = cwd.string(),
          .inputRecord = JSONValue::object({{"type", JSONValue::string("user")}})};
}

// The device must match the one the provider is made with, "device-1" in the tests that dispatch
// through it.
inline SessionBinding claudeBinding(const std::string& sessionID, const std::filesystem::path& cwd) {
  SessionBinding binding;
  binding.id = SessionBindingID("claude", sessionID, "device-1");
  binding.providerID = "claude";
  binding.providerSessionID = sessionID;
  binding.deviceID = "device-1";
  binding.cwd = cwd.string();
  return binding;
}

inline std::shared_ptr<ProviderEffectAuthorization> dispatchAuthorization() {
  auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  authorization->bind(ProviderEffectScope::dispatch);
  return authorization;
}

// IDs derive from the run, so "r1" gives "task-r1" and "op-r1", and a test can name the operation
// when it interrupts. Each request gets a fresh authorization, even for a repeated run.
inline ProviderDispatchRequest claudeRequest(const SessionBinding& binding, const std::string& run,
                                             std::string prompt = "Fix the build.") {
  return {.binding = binding,
          .taskID = AgentTaskID("task-" + run),
          .runID = AgentRunID(run),
          .operationID = AgentOperationID("op-" + run),
          .prompt = std::move(prompt),
          .authorization = dispatchAuthorization()};
}

}  // namespace roridud::testing
