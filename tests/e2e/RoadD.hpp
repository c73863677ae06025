#pragma once

// Road D's fixture on the production combination: the real `roridud` program on the shared desktop (Xvfb with
// openbox, PulseAudio's null sinks, AT-SPI, the unlocked keyring, the gateway and speech doubles), with the owner's
// personal MCP server on the official SDK (PersonalMCPRoad.hpp), the real coding agents offline for a task's
// review (CodingAgentRoad.hpp), and the system editor (mousepad) in front. Its steps are in RoadDTest.cpp.

#include <fstream>
#include <memory>
#include <string>

#include "CodingAgentRoad.hpp"
#include "MemoryReviewRoad.hpp"
#include "PersonalMCPRoad.hpp"

namespace roridud::e2e {

inline constexpr const char* kMemoryCardTitle = "Roridud Memory Card";
inline constexpr const char* kScreenLockedLine = "隐私/系统边界触发：reason=screenLocked";

class RoadDTest : public PersonalMCPRoad<CodingAgentRoadTest> {
 protected:
  // The system editor (GTK) on an empty document, once it has the focus.
  std::unique_ptr<testing::ChildProgram> startSystemEditor() {
    const fs::path document = editorHome_.path() / "notes.txt";
    std::ofstream(document) << "";
    auto editor = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/mousepad", document.string()},
        desktop().programEnvironment(editorHome_.path(), editorHome_.path()));
    EXPECT_TRUE(desktop().waitUntilFocused(editor->pid())) << editor->errorOutput();
    return editor;
  }

  // The screen locked, once the program said its privacy boundary came (again: a test may lock more than once).
  void lockAndAwaitTheBoundary() {
    const std::size_t before = occurrences(kScreenLockedLine);
    lockSession(true);
    ASSERT_TRUE(eventually([&] { return occurrences(kScreenLockedLine) > before; })) << programLog();
  }

  // With the screen locked, the key held while the user speaks: no turn starts, and nothing more of the
  // microphone reaches the gateway however long the voice plays.
  void expectNothingCapturedWhileLocked(const fixtures::FakeGatewayProcess& gateway) {
    const std::size_t turns = count(gateway, "text", "turn.start");
    ASSERT_NO_FATAL_FAILURE(startSpeaking());
    key({{XCB_KEY_PRESS}});
    EXPECT_TRUE(settles([&] { return receivedAudioBytes(gateway); })) << "the microphone kept reaching the gateway";
    const std::size_t bytes = receivedAudioBytes(gateway);
    // Held a while longer than any start of a capture takes on an idle machine: a turn that was going to start
    // would have reached the gateway.
    EXPECT_FALSE(gateway.waitForRecords(
        [&](const auto&) { return count(gateway, "text", "turn.start") > turns || receivedAudioBytes(gateway) > bytes; },
        std::chrono::seconds(3)))
        << "a turn started behind the lock\n" << programLog();
    key({{XCB_KEY_RELEASE}});
    EXPECT_EQ(count(gateway, "text", "turn.start"), turns);
  }
};

}  // namespace roridud::e2e
