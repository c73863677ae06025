#pragma once

// The owner's personal MCP server on the real `roridud` program, as the roads with personal context drive it: our
// server on the official SDK named and reviewed in the test's home (ReviewedNotesServer), a gateway whose agent
// searches the owner's context for one held question, and the server's note coming back as the search's evidence.
// A mixin over the road's fixture (ProgramRoadsTest or one derived from it), so that a road of several steps
// keeps its own fixture.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRoad.hpp"
#include "ReviewedNotesServer.hpp"

namespace roridud::e2e {

template <class Road>
class PersonalMCPRoad : public Road {
 protected:
  // The line the program logs at the end of every unified voice turn, before its outcome.
  static constexpr const char* kTurnEnded = "统一回路终态：";

  // The program, over a gateway whose agent searches the owner's context for the held question, once it has
  // found the server named and reviewed in its home the reviewed connection; and the editor beside it.
  void startSearching() {
    const json::Value search{{"kind", "search"}, {"query", "when does the release train leave"}, {"text", kAnswer}};
    gateway_ = Road::desktop().startGateway(
        this->gatewayFiles_.path(),
        gatewayScenario(transcriptFinal(testing::kReleaseTrainQuestion, 0.92),
                        json::Value{{"scripts", {{testing::kReleaseTrainQuestion, search}}}}));
    ASSERT_NO_FATAL_FAILURE(this->startProgram(*gateway_, 1, RORIDUD_EXECUTABLE, Road::desktop().tts().host(),
                                               R"(,"allow_remote_personal_context_egress":true)"));
    ASSERT_TRUE(this->program_->waitForLine(testing::kPersonalMCPServerReady, testing::processBudget))
        << this->programLog();
    editor_ = this->startEditor("line");
  }

  // How many unified voice turns the program has logged the end of.
  std::size_t turnsEnded() {
    const std::string log = this->programLog();
    std::size_t count = 0;
    for (auto at = log.find(kTurnEnded); at != std::string::npos; at = log.find(kTurnEnded, at + 1)) ++count;
    return count;
  }

  // The evidence of the `search`th search (counted from 1) once the request after it carried it. The wait ends too
  // once the program has logged more turn ends than `endedBefore`: a turn answered has sent its search's round by
  // then, and one that failed (its round's stream cut short included) says how at once.
  std::optional<std::vector<std::string>> awaitEvidenceOfSearch(std::size_t search, std::size_t endedBefore) {
    (void)eventually([&] { return evidenceOfSearch(*gateway_, search).has_value() || turnsEnded() > endedBefore; });
    return evidenceOfSearch(*gateway_, search);
  }

  // The `turn`th held question (counted from 1) and the evidence its search brought back, however little.
  std::vector<std::string> ask(std::size_t turn) {
    const std::size_t endedBefore = turnsEnded();
    [&] { ASSERT_NO_FATAL_FAILURE(this->dictateOnce(*gateway_, Road::Press::hold, turn)); }();
    std::optional<std::vector<std::string>> evidence;
    if (!::testing::Test::HasFatalFailure()) evidence = awaitEvidenceOfSearch(turn, endedBefore);
    EXPECT_TRUE(evidence.has_value()) << this->programLog() << "the gateway's records:\n" << gatewayRounds();
    EXPECT_EQ(Road::desktop().focusedText(editor_->pid(), ""), "");
    return evidence.value_or(std::vector<std::string>{});
  }

  // What the gateway saw of the agent's rounds, one line a record: the frames' types and the rounds it ran.
  std::string gatewayRounds() const {
    std::string lines;
    for (const json::Value& record : gateway_->records()) {
      const std::string kind = record.value("kind", "");
      std::string line = std::to_string(record.value("connection", 0)) + " " + kind;
      if (kind == "text" || kind == "sent") {
        try {
          line += " " + json::parse(record.value("text", "{}")).value("type", "");
        } catch (const std::exception&) {
          line += " (not JSON)";
        }
      } else if (kind == "agent_round") {
        line += " " + record.value("transport", "") + (record.value("ran", false) ? " ran" : " cached");
      }
      lines += line + "\n";
    }
    return lines;
  }

  // The `turn`th held question (counted from 1): its search brings the server's note back as the evidence.
  void askAndExpectTheNote(std::size_t turn) {
    EXPECT_EQ(ask(turn), std::vector<std::string>{testing::kReleaseTrainNote});
  }

  // The tray menu opened as a panel opens it (which probes the server again), once it shows `healthLine`; the
  // program's tray item must be watched before it started.
  bool trayOpensShowing(const std::string& healthLine) {
    const auto [item, menu] = this->trayMenu();
    if (!this->trayHost_->aboutToShow(item, menu, 0)) return false;
    const auto shown = this->trayHost_->awaitLayout(
        item, menu, [&](const TrayMenuEntry& root) { return root.find(healthLine) != nullptr; });
    return shown && shown->find(healthLine) != nullptr;
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<testing::ChildProgram> editor_;
};

}  // namespace roridud::e2e
