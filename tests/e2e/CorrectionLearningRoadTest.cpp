// Correction learning on the real `roridud` program (ProgramRoad.hpp): a dictation lands in the system editor
// (GTK), the user replaces its last word by typing (XTest), the read-back through AT-SPI 30 seconds later sees the
// edit, the pair is mined and registered, and the word typed is in the next dictation request's dictionary.

#include <fstream>
#include <string>

#include "ProgramRoad.hpp"

namespace roridud::e2e {
namespace {

constexpr std::uint32_t kBackSpaceKeysym = 0xff08;
constexpr std::uint32_t kShiftLKeysym = 0xffe1;

// Types `text` (ASCII letters) into the focused window through XTest, as the user's keyboard would.
bool typeLetters(const char* display, const std::string& text) {
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    testing::XTestKey key(display, static_cast<std::uint32_t>(upper ? c - 'A' + 'a' : c));
    if (upper) {
      testing::XTestKey shift(display, kShiftLKeysym);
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

// The dictionary of the `turn`th dictation request (counted from 1), as the gateway received it.
std::string dictionaryOfTurn(const fixtures::FakeGatewayProcess& gateway, std::size_t turn) {
  std::size_t seen = 0;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "turn.start" || ++seen != turn) continue;
    return frame.dump();
  }
  return {};
}

TEST_F(ProgramRoadsTest, AWordTheUserRetypesInTheEditorIsOfferedToTheNextDictation) {
  const std::string wrong = "Cubanetes";
  // Short, as users dictate: the read-back's probes of a text under 48 characters overlap.
  const std::string before = "我们今天下午的新服务部署用的是 ";
  const std::string dictated = before + wrong;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(dictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const fs::path document = editorHome_.path() / "notes.txt";
  std::ofstream(document) << "";
  testing::ChildProgram editor({"/usr/bin/mousepad", document.string()},
                               desktop().programEnvironment(editorHome_.path(), editorHome_.path()));
  ASSERT_TRUE(desktop().waitUntilFocused(editor.pid())) << editor.errorOutput();
  ASSERT_TRUE(desktop().focusedText(editor.pid(), ""));

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_TRUE(program_->waitForLine("纠错锚点已建立", testing::processBudget)) << programLog();
  ASSERT_EQ(desktop().focusedText(editor.pid(), dictated), dictated);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 1).find("Kubernetes"), std::string::npos);

  // The user deletes the wrong word (the caret stands after it) and types the right one.
  const std::string display = desktop().display();
  testing::XTestKey backSpace(display.c_str(), kBackSpaceKeysym);
  for (std::size_t i = 0; i < wrong.size(); ++i) ASSERT_TRUE(backSpace.send({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}}));
  ASSERT_TRUE(typeLetters(display.c_str(), "Kubernetes"));
  const std::string edited = before + "Kubernetes";
  ASSERT_EQ(desktop().focusedText(editor.pid(), edited), edited);

  // Read back 30 seconds after the write, while nothing is captured.
  ASSERT_TRUE(program_->waitForLine("上屏编辑回读(t30)学到 1 条", std::chrono::seconds(30) + testing::processBudget))
      << programLog();
  EXPECT_EQ(programLog().find("Kubernetes"), std::string::npos) << "what was learned is never logged";

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("Kubernetes"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 2).find(wrong), std::string::npos);
}

}  // namespace
}  // namespace roridud::e2e
