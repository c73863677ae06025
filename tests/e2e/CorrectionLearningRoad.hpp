#pragma once

// What correction learning's roads on the real program share: the system editor (mousepad) the dictations land
// in, the user's keyboard retyping a word there, the gateway answering successive turns, and the dictionary a
// dictation request carried to it.

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ProgramRoad.hpp"

namespace roridud::e2e {

inline constexpr std::uint32_t kBackSpaceKeysym = 0xff08;
inline constexpr std::uint32_t kLeftKeysym = 0xff51;

// Types `text` (ASCII letters, digits and the unshifted punctuation of a path) into the focused window through
// XTest, as the user's keyboard would.
inline bool typeText(const char* display, const std::string& text) {
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool shifted = upper || c == '_';
    const char base = upper ? static_cast<char>(c - 'A' + 'a') : c == '_' ? '-' : c;
    testing::XTestKey key(display, static_cast<std::uint32_t>(static_cast<unsigned char>(base)));
    if (shifted) {
      testing::XTestKey shift(display, testing::kShiftKeysym);
      if (!shift.send({{XCB_KEY_PRESS}}) || !key.send({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}}) ||
          !shift.send({{XCB_KEY_RELEASE}})) {
        return false;
      }
    } else if (!key.send({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}})) {
      return false;
    }
  }
  return true;
}

// The user deletes `wrong` before the caret in the focused window and types `right` in its place.
inline bool retypeLastWord(const std::string& display, const std::string& wrong, const std::string& right) {
  testing::XTestKey backSpace(display.c_str(), kBackSpaceKeysym);
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    if (!backSpace.send({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}})) return false;
  }
  return typeText(display.c_str(), right);
}

// The user moves the caret `count` characters to the left in the focused window.
inline bool moveCaretLeft(const std::string& display, std::size_t count) {
  testing::XTestKey left(display.c_str(), kLeftKeysym);
  for (std::size_t i = 0; i < count; ++i) {
    if (!left.send({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}})) return false;
  }
  return true;
}

// Every frame the gateway received or sent, in one text.
inline std::string everythingTheGatewaySaw(const fixtures::FakeGatewayProcess& gateway) {
  std::string all;
  for (const json::Value& record : gateway.records()) all += record.dump() + "\n";
  return all;
}

// The dictionary of the `turn`th dictation request (counted from 1), as the gateway received it.
inline std::string dictionaryOfTurn(const fixtures::FakeGatewayProcess& gateway, std::size_t turn) {
  std::size_t seen = 0;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "turn.start" || ++seen != turn) continue;
    return frame.dump();
  }
  return {};
}

// A gateway that answers the commits of successive turns with `finals` in order, the last one for any turn after.
inline json::Value gatewayOfFinals(std::vector<json::Value> finals) {
  for (std::size_t i = 0; i < finals.size(); ++i) finals[i]["result_id"] = "result-e2e-" + std::to_string(i + 1);
  json::Value scenario = gatewayScenario(finals.front());
  json::Value& rules = scenario["connections"][0]["rules"];
  for (std::size_t i = 1; i < finals.size(); ++i) {
    rules.back()["times"] = 1;
    json::Value next = rules.back();
    next.erase("times");
    next["do"][0]["send"] = finals[i];
    rules.push_back(std::move(next));
  }
  return scenario;
}

// The system editor (mousepad) over a document in `home` holding `text` (empty unless given), with the caret at
// its start, once it has the focus.
inline std::unique_ptr<testing::ChildProgram> startMousepad(EndToEndDesktop& desktop, const fs::path& home,
                                                            const std::string& text = "") {
  const fs::path document = home / "notes.txt";
  std::ofstream(document) << text;
  auto editor = std::make_unique<testing::ChildProgram>(std::vector<std::string>{"/usr/bin/mousepad", document.string()},
                                                        desktop.programEnvironment(home, home));
  EXPECT_TRUE(desktop.waitUntilFocused(editor->pid())) << editor->errorOutput();
  EXPECT_EQ(desktop.focusedText(editor->pid(), text), text);
  return editor;
}

// A final whose raw text the gateway polished into `polished`.
inline json::Value polishedFinal(const std::string& raw, const std::string& polished) {
  json::Value final = transcriptFinal(raw, 0.92);
  final["final_text"] = polished;
  return final;
}

}  // namespace roridud::e2e
