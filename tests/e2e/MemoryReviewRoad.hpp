#pragma once

// The memory review's road pieces on the real program: the agent loop's scripts for a held "remember" and a held
// question that searches, the gateway that hears the one and then the other, and the card's save chord.

#include <string>

#include "EndToEndDesktop.hpp"
#include "support/QtDesktopProbe.hpp"

namespace roridud::e2e {

// The agent loop's scripts: `remember` proposes `fact` for the owner's personal memory; `question` searches the
// owner's context with `query` and answers `answer`.
inline json::Value memoryRoadScripts(const std::string& remember, const std::string& fact, const std::string& question,
                                     const std::string& query, const std::string& answer) {
  const json::Value memory{{"kind", "memory"},
                           {"arguments", json::Value{{"content", fact}, {"destination_source_id", nullptr},
                                                     {"intent", "remember"}, {"namespace", "travel"},
                                                     {"record_id", nullptr}, {"retention", "Until I delete it"},
                                                     {"scope", "personal"}, {"sensitivity", "personal"}}}};
  const json::Value search{{"kind", "search"}, {"query", query}, {"text", answer}};
  return json::Value{{"scripts", {{remember, memory}, {question, search}}}};
}

// A gateway that hears `remember` at the first hold and `question` at every one after, on one stream.
inline json::Value rememberThenAskScenario(const std::string& remember, const std::string& question,
                                           const json::Value& scripts) {
  json::Value scenario = gatewayScenario(transcriptFinal(question, 0.92), scripts);
  auto& rules = scenario["connections"][0]["rules"];
  json::Value first = rules.back();
  first["times"] = 1;
  first["do"][0]["send"] = transcriptFinal(remember, 0.92);
  rules.insert(rules.end() - 1, first);
  return scenario;
}

// Alt+Super+Return: the Memory Card's save, taken on the X root window while the card is up.
inline void pressTheCardsSaveChord(const std::string& display) {
  testing::pressChord(display.c_str(), {testing::kAltKeysym, testing::kSuperKeysym}, testing::kReturnKeysym);
}

}  // namespace roridud::e2e
