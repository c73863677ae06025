// Correction learning on the real `roridud` program (ProgramRoad.hpp): a dictation lands in the system editor
// (GTK), the user replaces its last word by typing (XTest), the read-back through AT-SPI 30 seconds later sees the
// edit, the pair is mined and registered, and the word typed is in the next dictation request's dictionary. A
// correction spoken as the next dictation, or inside a dictation, is offered the same way.

#include <string>

#include "CorrectionLearningRoad.hpp"

namespace roridud::e2e {
namespace {

// The roads of an edit in the editor wait for the read-back 30 seconds after the write, and use little processor
// meanwhile: a suite of their own, which runs beside others.
class CorrectionReadBackRoadsTest : public ProgramRoadsTest {};

TEST_F(CorrectionReadBackRoadsTest, AWordTheUserRetypesInTheEditorIsOfferedToTheNextDictation) {
  const std::string wrong = "Cubanetes";
  // Short, as users dictate: too short to be found again by its text alone, it is found between the ends its
  // delivery recorded.
  const std::string dictated = "我们用 " + wrong + " 部署";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(dictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path());
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_TRUE(program_->waitForLine("纠错锚点已建立", testing::processBudget)) << programLog();
  ASSERT_EQ(desktop().focusedText(editor->pid(), dictated), dictated);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 1).find("Kubernetes"), std::string::npos);

  // The user puts the caret after the wrong word, deletes it and types the right one.
  ASSERT_TRUE(moveCaretLeft(desktop().display(), 3));  // " 部署"
  ASSERT_TRUE(retypeLastWord(desktop().display(), wrong, "Kubernetes"));
  const std::string edited = "我们用 Kubernetes 部署";
  ASSERT_EQ(desktop().focusedText(editor->pid(), edited), edited);

  // Read back 30 seconds after the write, while nothing is captured.
  ASSERT_TRUE(program_->waitForLine("上屏编辑回读(t30)学到 1 条", std::chrono::seconds(30) + testing::processBudget))
      << programLog();
  EXPECT_EQ(programLog().find("Kubernetes"), std::string::npos) << "what was learned is never logged";

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("Kubernetes"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 2).find(wrong), std::string::npos);
}


// The user writes on after a dictation, then goes back and fixes two of its words: the one inside the dictation is
// learned; the last one, which now runs into the user's own words, is not, and nothing the user wrote reaches the
// gateway.
TEST_F(CorrectionReadBackRoadsTest, WordsTheUserWritesAfterADictationAreNeverLearned) {
  const std::string dictated = "Please send the cuarterly report to Jon";
  const std::string own = " my diagnosis is stage";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(dictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path());
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_TRUE(program_->waitForLine("纠错锚点已建立", testing::processBudget)) << programLog();
  ASSERT_EQ(desktop().focusedText(editor->pid(), dictated), dictated);
  ASSERT_TRUE(typeText(desktop().display().c_str(), own));
  ASSERT_TRUE(moveCaretLeft(desktop().display(), own.size()));
  ASSERT_TRUE(retypeLastWord(desktop().display(), "Jon", "John"));
  ASSERT_TRUE(moveCaretLeft(desktop().display(), std::string(" report to John").size()));
  ASSERT_TRUE(retypeLastWord(desktop().display(), "cuarterly", "quarterly"));
  const std::string edited = "Please send the quarterly report to John" + own;
  ASSERT_EQ(desktop().focusedText(editor->pid(), edited), edited);

  ASSERT_TRUE(program_->waitForLine("上屏编辑回读(t30)学到 1 条", std::chrono::seconds(30) + testing::processBudget))
      << programLog();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("quarterly"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  EXPECT_EQ(everythingTheGatewaySaw(*gateway).find("diagnosis"), std::string::npos)
      << everythingTheGatewaySaw(*gateway);
}

// A Chinese dictation lands right before the user's own words; the user fixes its last word, which touches them:
// the word is learned, the user's words are not.
TEST_F(CorrectionReadBackRoadsTest, TheUsersOwnWordsBesideADictationStayOutOfWhatIsLearned) {
  const std::string own = "我的诊断是晚期";
  const std::string dictated = "请把季度报告发给 Cubanetes";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(dictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path(), own);
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_TRUE(program_->waitForLine("纠错锚点已建立", testing::processBudget)) << programLog();
  ASSERT_EQ(desktop().focusedText(editor->pid(), dictated + own), dictated + own);
  ASSERT_TRUE(retypeLastWord(desktop().display(), "Cubanetes", "Kubernetes"));
  const std::string edited = "请把季度报告发给 Kubernetes" + own;
  ASSERT_EQ(desktop().focusedText(editor->pid(), edited), edited);

  ASSERT_TRUE(program_->waitForLine("上屏编辑回读(t30)学到 1 条", std::chrono::seconds(30) + testing::processBudget))
      << programLog();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("Kubernetes"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  const std::string seen = everythingTheGatewaySaw(*gateway);
  EXPECT_EQ(seen.find("诊断"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\\u8bca"), std::string::npos) << "nor escaped: " << seen;
}

TEST_F(ProgramRoadsTest, ASpokenCorrectionOfTheLastDictationIsOfferedToTheNextDictation) {
  const std::string chinese = "我们用张三部署新的服务";
  const std::string english = "We deploy it with Cuba Nettie's.";
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayOfFinals({transcriptFinal(chinese, 0.92), transcriptFinal("不是张三，是章三", 0.92),
                       transcriptFinal(english, 0.92), transcriptFinal("I said Kubernetes, not Cuba Nettie's", 0.92),
                       transcriptFinal("下一句", 0.92)}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path());
  ASSERT_FALSE(HasFailure());
  // Spoken as the next dictation, a correction is learned and nothing is written.
  const auto logsTimes = [this](std::string_view line, std::size_t expected) {
    return eventually([&] {
      const std::string log = programLog();
      std::size_t found = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
      return found == expected;
    });
  };
  const auto corrections = [&](std::size_t expected) {
    return logsTimes("本轮由本地语法消费：natural_voice_correction", expected);
  };
  // A correction needs the anchor of a proven write: on a loaded machine the text can show before the program has
  // proven it, and a press in between ends that proof (as it would for a user who spoke on at once).
  const auto provenWrites = [&](std::size_t expected) { return logsTimes("纠错锚点已建立", expected); };

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_EQ(desktop().focusedText(editor->pid(), chinese), chinese);
  ASSERT_TRUE(provenWrites(1)) << programLog();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  ASSERT_TRUE(corrections(1)) << programLog();

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 3));
  EXPECT_NE(dictionaryOfTurn(*gateway, 3).find("章三"), std::string::npos) << dictionaryOfTurn(*gateway, 3);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 3).find("张三"), std::string::npos);
  ASSERT_EQ(desktop().focusedText(editor->pid(), chinese + english), chinese + english);
  ASSERT_TRUE(provenWrites(2)) << programLog();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 4));
  ASSERT_TRUE(corrections(2)) << programLog();

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 5));
  EXPECT_NE(dictionaryOfTurn(*gateway, 5).find("Kubernetes"), std::string::npos) << dictionaryOfTurn(*gateway, 5);
  EXPECT_NE(dictionaryOfTurn(*gateway, 5).find("章三"), std::string::npos) << dictionaryOfTurn(*gateway, 5);
  EXPECT_EQ(desktop().focusedText(editor->pid(), chinese + english + "下一句"), chinese + english + "下一句");
  const std::string log = programLog();
  EXPECT_EQ(log.find("章三"), std::string::npos) << "what was learned is never logged";
  EXPECT_EQ(log.find("Kubernetes"), std::string::npos) << "what was learned is never logged";
}

// The tray counts the word learned at once, without being opened again.
TEST_F(ProgramRoadsTest, ACorrectionSpokenInsideADictationIsOfferedToTheNextDictation) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  // The gateway applied the speaker's own correction; a comma after it keeps the whole sentence from reading as
  // a correction of the dictation before.
  const std::string polished = "我们用章三，然后部署到测试环境";
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayOfFinals({polishedFinal("我们用张三，不对，是章三，然后部署到测试环境", polished),
                       transcriptFinal("下一句", 0.92)}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path());
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_EQ(desktop().focusedText(editor->pid(), polished), polished);
  ASSERT_TRUE(program_->waitForLine("口中自纠捕获 1 条", testing::processBudget)) << programLog();
  const auto [item, menu] = trayMenu();
  const auto counted = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("查看纠错记忆… (1)") != nullptr;
  });
  EXPECT_TRUE(counted && counted->find("查看纠错记忆… (1)") != nullptr) << "the tray does not count the word learned";
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("章三"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  EXPECT_EQ(programLog().find("章三"), std::string::npos) << "what was learned is never logged";
}

}  // namespace
}  // namespace roridud::e2e
