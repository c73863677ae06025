#pragma once

// The coding-agent road's fixture: the real `roridud` program with the real coding agents, offline. A task said
// with the key held comes back from the agent loop as a proposal and is reviewed on the island; the cases of
// tests/e2e/CodingAgent*Test.cpp follow it from there.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "CodingAgentSurroundings.hpp"
#include "ProgramRoad.hpp"
#include "screen_linux/ScreenWindowChild.hpp"
#include "statusmenu/ScreenContextAuthorization.hpp"
#include "support/AtspiFind.hpp"

namespace roridud::e2e {

inline constexpr std::string_view kSendConfirmed = "Prompt review confirmed for typed destination";
inline constexpr std::string_view kReviewShown = "统一回路任务 proposal 进入 Agent Island 可编辑 review";

class CodingAgentRoadTest : public ProgramRoadsTest {
 protected:
  void TearDown() override {
    ProgramRoadsTest::TearDown();
    if (surroundings_ && HasFailure()) {
      std::cerr << "connections the proxy refused:\n" << surroundings_->outsideAttempts();
    }
    surroundings_.reset();
  }

  // The agents' surroundings in the test's home, a Codex thread in the project that the sessions document lists,
  // and the program's environment pointed at them. `codexTurns` follow the thread's first answer.
  void prepareAgents(const std::string& codexTurns, const std::string& claudeTurns = R"([{"text": "OK"}])") {
    for (const fs::path& program : {CodingAgentSurroundings::codexProgram(), CodingAgentSurroundings::claudeProgram()}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is missing: run scripts/install-agents";
    }
    json::Value turns = json::parse(codexTurns);
    turns.insert(turns.begin(), json::Value{{"text", "Ready."}});
    surroundings_ = std::make_unique<CodingAgentSurroundings>(home_.path(), json::write(turns), claudeTurns);
    ASSERT_TRUE(surroundings_->started()) << "the model doubles did not start";
    std::string error;
    codexThread_ = surroundings_->startCodexThread(error);
    ASSERT_FALSE(codexThread_.empty()) << error << "\n" << surroundings_->outsideAttempts();
    refreshSessions();
    surroundings_->addTo(extraEnvironment_);
  }

  // The sessions document written again: the program takes one at most a minute old.
  void refreshSessions() {
    surroundings_->publish({{.source = "codex",
                             .sessionID = codexThread_,
                             .cwd = surroundings_->project().string(),
                             .projectTitle = CodingAgentSurroundings::kProject,
                             .status = "idle",
                             .pendingRequestID = "",
                             .pendingAction = ""}});
  }

  // A gateway whose agent loop answers `spoken` with a task proposal of `draft` for `target`.
  std::unique_ptr<fixtures::FakeGatewayProcess> taskGateway(const std::string& spoken, const std::string& draft,
                                                            const std::string& target) {
    const json::Value task{{"kind", "task"}, {"draft", draft}, {"target", target}};
    return desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(spoken, 0.93),
                                                                        json::Value{{"scripts", {{spoken, task}}}}));
  }

  // The program started with `gateway`, the editor focused, the loudspeaker recorded, and the task said with the
  // key held.
  void sayTask(const fixtures::FakeGatewayProcess& gateway) {
    ASSERT_NO_FATAL_FAILURE(startProgram(gateway));
    editor_ = startEditor("line");
    heard_ = std::make_unique<testing::MonitorRecording>(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw",
                                                         "heard");
    ASSERT_TRUE(heard_->started());
    rendersBefore_ = desktop().tts().records().size();
    ASSERT_NO_FATAL_FAILURE(dictateOnce(gateway, Press::hold));
  }

  // The program's object published as `identifier`, once it is there.
  testing::AtspiObject awaitIdentified(const std::string& identifier) {
    testing::AtspiObject found;
    eventually([&] { return (found = testing::atspiFindIdentified(program_->pid(), identifier)) != nullptr; },
               {.every = std::chrono::milliseconds(100)});
    return found;
  }

  // Clicks the review's Send. On a loaded machine the island can still be moving into place when the button is
  // first found, and the click then meets nothing: one the review did not take (no confirmation in the program's
  // log within a few seconds) is made again where the button is now.
  void clickSend() {
    const auto confirmations = [&] {
      const std::string log = programLog();
      std::size_t count = 0;
      for (auto at = log.find(kSendConfirmed); at != std::string::npos; at = log.find(kSendConfirmed, at + 1)) ++count;
      return count;
    };
    const std::size_t before = confirmations();
    for (int attempt = 0; attempt < 5; ++attempt) {
      const testing::AtspiObject button = awaitIdentified("roridud.prompt-preview.send");
      ASSERT_TRUE(button) << programLog();
      std::optional<std::pair<int, int>> centre;
      ASSERT_TRUE(eventually([&] { return (centre = testing::atspiCentre(button.get())).has_value(); }));
      ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));
      for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
           std::chrono::steady_clock::now() < bound; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        if (confirmations() > before) return;
      }
    }
    FAIL() << "the review never took Send\n" << programLog();
  }

  // Whether the program shows an object whose accessible name holds `text` now.
  bool showsNow(const std::string& text) {
    return testing::atspiFindInApplication(program_->pid(), [&](AtspiAccessible* node) {
             return testing::atspiText(atspi_accessible_get_name(node, nullptr)).find(text) != std::string::npos;
           }) != nullptr;
  }

  // Whether the program shows an object whose accessible name holds `text`, within the budget.
  bool shows(const std::string& text) {
    return eventually([&] { return showsNow(text); }, {.every = std::chrono::milliseconds(100)});
  }

  // The Codex model double's requests that the program's runs made (the thread's first turn left out).
  std::size_t codexRunRequests() const { return surroundings_->codexModelRequests().size() - 1; }

  // Whether a request of the program's runs carried `text` to the model.
  bool modelWasAsked(const std::string& text) const {
    const auto requests = surroundings_->codexModelRequests();
    return std::any_of(requests.begin() + 1, requests.end(),
                       [&](const json::Value& request) { return request.dump().find(text) != std::string::npos; });
  }

  // How many times the speech service rendered `text`, from its `from`th render on.
  static std::size_t rendered(const std::string& text, std::size_t from) {
    const auto records = desktop().tts().records();
    return static_cast<std::size_t>(std::count_if(
        records.begin() + static_cast<std::ptrdiff_t>(from), records.end(), [&](const json::Value& record) {
          return json::parse(record["body"].get<std::string>()).value("text", "").find(text) != std::string::npos;
        }));
  }

  // Whether `object` is on the screen now, as AT-SPI says: a withdrawn review may keep its widgets, hidden.
  static bool showing(AtspiAccessible* object) {
    if (object == nullptr) return false;
    // Asked of the program itself: a state change the cache missed (events are dropped under load) would read as
    // the review's old state.
    atspi_accessible_clear_cache(object);
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (states == nullptr) return false;
    const bool shown = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) != 0;
    g_object_unref(states);
    return shown;
  }
  static bool showing(const testing::AtspiObject& object) { return showing(object.get()); }

  // Whether the program's object published as `identifier` is on the screen now.
  bool identifiedShowing(const std::string& identifier) {
    return showing(testing::atspiFindIdentified(program_->pid(), identifier));
  }

  // The program started with `gateway` (and `speechService`), screen context granted to the application "CodingProbe" from the tray in
  // an earlier run (the start enables it again from the file), and that application's window, with its known
  // text, in front while the returned window lives.
  testing::ShownScreenWindow startOverAGrantedWindow(const fixtures::FakeGatewayProcess& gateway,
                                                     const std::string& speechService = desktop().tts().host()) {
    ScreenContextAuthorizationFile::write({"CodingProbe", std::string("CodingProbe"), std::nullopt},
                                          ScreenContextAuthorizationFile::path(home_.path()));
    [&] {
      ASSERT_NO_FATAL_FAILURE(startProgram(gateway, 1, RORIDUD_EXECUTABLE, speechService));
      ASSERT_TRUE(program_->waitForLine("Screen Context 已按持久化授权自动恢复", testing::processBudget)) << programLog();
    }();
    if (::testing::Test::HasFatalFailure()) return {};
    auto window = testing::showScreenWindow(desktop().programEnvironment(home_.path(), runtime_.path()), "CodingProbe",
                                            "Deploy notes");
    EXPECT_EQ(window.error, "");
    return window;
  }

  // The accessible name of the review's screen-context capsule metadata now; empty while there is none.
  std::string capsuleMetadata() {
    const testing::AtspiObject meta = testing::atspiFindIdentified(program_->pid(), "roridud.prompt-preview.context-meta");
    return meta ? testing::atspiText(atspi_accessible_get_name(meta.get(), nullptr)) : std::string();
  }

  void clickIdentified(const std::string& identifier) {
    const testing::AtspiObject button = awaitIdentified(identifier);
    ASSERT_TRUE(button) << programLog();
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually([&] { return (centre = testing::atspiCentre(button.get())).has_value(); }));
    ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));
  }

  // The task said with the key held (the program started) until its review shows the capsule of the window in
  // front read: the capsule's metadata. Tesseract's recognition has a deadline of its own, which a loaded machine
  // can overrun: the capsule then says the screen was not read, and the owner cancels and says the task again, as
  // a user would (three times at most). `firstTurn`: the gateway's turn (counted from 1) the task is said in.
  std::string reviewWithTheScreenRead(const fixtures::FakeGatewayProcess& gateway, std::size_t firstTurn = 1) {
    std::string metadata;
    const std::size_t cancelledBefore = occurrences("Agent Prompt dispatch cancelled");
    for (std::size_t turn = firstTurn; turn < firstTurn + 3; ++turn) {
      [&] {
        ASSERT_NO_FATAL_FAILURE(dictateOnce(gateway, Press::hold, turn));
        // This turn's review, not the one cancelled before it.
        ASSERT_TRUE(eventually([&] { return occurrences(kReviewShown) == turn; })) << programLog();
        ASSERT_TRUE(awaitIdentified("roridud.prompt-preview.send")) << programLog();
        // The capture's outcome is awaited, never assumed.
        ASSERT_TRUE(eventually([&] {
          metadata = capsuleMetadata();
          return metadata.starts_with("Ready") || metadata.starts_with("UNAVAILABLE") || metadata.starts_with("REVOKED");
        }, {.every = std::chrono::milliseconds(100)})) << programLog();
      }();
      if (::testing::Test::HasFatalFailure() || !metadata.starts_with("UNAVAILABLE") || turn == firstTurn + 2) break;
      [&] {
        ASSERT_NO_FATAL_FAILURE(clickIdentified("roridud.prompt-preview.cancel"));
        ASSERT_TRUE(eventually([&] {
          return occurrences("Agent Prompt dispatch cancelled") == cancelledBefore + turn - firstTurn + 1;
        })) << programLog();
      }();
      if (::testing::Test::HasFatalFailure()) break;
    }
    return metadata;
  }

  std::unique_ptr<CodingAgentSurroundings> surroundings_;
  std::string codexThread_;
  std::unique_ptr<testing::ChildProgram> editor_;
  std::unique_ptr<testing::MonitorRecording> heard_;
  std::size_t rendersBefore_ = 0;  // the speech service's renders before the task was said
};

}  // namespace roridud::e2e
