/*
 * Builds the pieces the script provider tests share: an executable launcher, the directives its
 * Python fixture follows, a reader for the requests the fixture logged, and ready-made profiles,
 * bindings and dispatches. Launcher, directives and log meet in the folder given as `cwd`, so a
 * test must use the same folder for the profile and for the helpers.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ProviderChildWatch.hpp"
#include "support/ScopedEnvironment.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "providers/script/ScriptExecutableTransport.hpp"
#include "providers/script/ScriptProviderProfile.hpp"

namespace roridud::testing {

using Case = SessionProviderError::Case;

// The bits add up to 0x08A, or 138. A profile with fewer gets the operation it lacks refused as
// unsupported: 0x002 alone is refused a dispatch.
inline constexpr std::uint16_t everyOperation = 0x002 | 0x008 | 0x080;

// A user's script at `folder/name` that runs the fixture's script mode with `behaviour`.
inline std::string scriptFixtureProgram(const std::filesystem::path& folder, const std::string& behaviour = "script",
                                        const std::string& name = "agent-script") {
  // Does nothing if the folder exists, so a test can put several launchers side by side.
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / name;
  // `exec` turns the shell into the fixture, so the launched process is the fixture itself and
  // signals to it meet no shell in between. `"$@"` hands on "two words" as one argument. The
  // temporary stream closes at the end of the statement, which matters because Linux refuses to
  // execute a file still open for writing.
  std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 '" << RORIDUD_PROVIDER_FIXTURE << "' script " << behaviour
                         << " \"$@\"\n";
  ::chmod(program.c_str(), 0755);
  return program.string();
}

// What the fixture does once it has read its request, one directive or record a line.
inline void writeScriptFixture(const std::filesystem::path& cwd, const std::vector<std::string>& lines) {
  // Opening truncates the file, so a call replaces the earlier directives; it is closed on return,
  // before a launch can read it.
  std::ofstream script(cwd / "script-fixture.script");
  for (const std::string& line : lines) script << line << '\n';
}

// The request lines the fixture received, one a launch.
inline std::vector<json::Value> scriptFixtureRequests(const std::filesystem::path& cwd) {
  std::vector<json::Value> requests;
  // If no child has logged anything the file may not exist; the loop then ends at once and the
  // result is empty, which tests take as proof that nothing ran.
  std::ifstream log(cwd / "script-fixture.log");
  for (std::string line; std::getline(log, line);) requests.push_back(json::parse(line));
  return requests;
}

inline ScriptProviderProfile scriptProfile(const std::string& executable, const std::filesystem::path& cwd,
                                           std::uint16_t declared = everyOperation) {
  // The argument with a space is there to show that arguments arrive whole and are not split by a
  // shell.
  return {.providerID = "script",
          .executable = executable,
          .arguments = {"--flag", "two words"},
          .cwd = cwd.string(),
          .declaredCapabilities = {declared}};
}

// Each call gives a new authorization bound to one scope. It is shared, so a test can cancel the
// one that a request already carries.
inline std::shared_ptr<ProviderEffectAuthorization> authorizationFor(ProviderEffectScope scope) {
  auto authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  authorization->bind(scope);
  return authorization;
}

inline SessionBinding scriptBinding(const std::filesystem::path& cwd) {
  SessionBinding binding;
  // Built from the same three values as the fields below; keep them in step when changing one.
  binding.id = SessionBindingID("script", "session-1", "device-1");
  binding.providerID = "script";
  binding.providerSessionID = "session-1";
  binding.deviceID = "device-1";
  binding.cwd = cwd.string();
  return binding;
}

inline ProviderDispatchRequest scriptDispatch(const SessionBinding& binding, const std::string& run,
                                              std::string prompt = "Fix the build.") {
  // The other IDs derive from the run: "run-1" gives "task-run-1" and "op-run-1". Tests spell
  // these out by hand when they interrupt or retire a run.
  return {.binding = binding,
          .taskID = AgentTaskID("task-" + run),
          .runID = AgentRunID(run),
          .operationID = AgentOperationID("op-" + run),
          .prompt = std::move(prompt),
          .authorization = authorizationFor(ProviderEffectScope::dispatch)};
}

}  // namespace roridud::testing
