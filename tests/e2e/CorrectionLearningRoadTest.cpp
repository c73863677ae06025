// Correction learning on the real `roridud` program (ProgramRoad.hpp): a dictation lands in the system editor
// (GTK), the user replaces its last word by typing (XTest), the read-back through AT-SPI 30 seconds later sees the
// edit, the pair is mined and registered, and the word typed is in the next dictation request's dictionary. A
// correction spoken as the next dictation, or inside a dictation, is offered the same way.

#include <string>

#include "CorrectionLearningRoad.hpp"

namespace roridud::e2e {
namespace {

TEST_F(ProgramRoadsTest, AWordTheUserRetypesInTheEditorIsOfferedToTheNextDictation) {
  const std::string wrong = "Cubanetes";
  // Short, as users dictate: the read-back's probes of a text under 48 characters overlap.
  const std::string before = "我们今天下午的新服务部署用的是 ";
  const std::string dictated = before + wrong;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(dictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startMousepad(desktop(), editorHome_.path());
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_TRUE(program_->waitForLine("纠错锚点已建立", testing::processBudget)) << programLog();
  ASSERT_EQ(desktop().focusedText(editor->pid(), dictated), dictated);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 1).find("Kubernetes"), std::string::npos);

  // The user deletes the wrong word (the caret stands after it) and types the right one.
  ASSERT_TRUE(retypeLastWord(desktop().display(), wrong, "Kubernetes"));
  const std::string edited = before + "Kubernetes";
  ASSERT_EQ(desktop().focusedText(editor->pid(), edited), edited);

  // Read back 30 seconds after the write, while nothing is captured.
  ASSERT_TRUE(program_->waitForLine("上屏编辑回读(t30)学到 1 条", std::chrono::seconds(30) + testing::processBudget))
      << programLog();
  EXPECT_EQ(programLog().find("Kubernetes"), std::string::npos) << "what was learned is never logged";

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("Kubernetes"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 2).find(wrong), std::string::npos);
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
  const auto corrections = [this](std::size_t expected) {
    return eventually([&] {
      const std::string log = programLog();
      std::size_t found = 0;
      for (auto at = log.find("本轮由本地语法消费：natural_voice_correction"); at != std::string::npos;
           at = log.find("本轮由本地语法消费：natural_voice_correction", at + 1)) {
        ++found;
      }
      return found == expected;
    });
  };

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 1));
  ASSERT_EQ(desktop().focusedText(editor->pid(), chinese), chinese);
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  ASSERT_TRUE(corrections(1)) << programLog();

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 3));
  EXPECT_NE(dictionaryOfTurn(*gateway, 3).find("章三"), std::string::npos) << dictionaryOfTurn(*gateway, 3);
  EXPECT_EQ(dictionaryOfTurn(*gateway, 3).find("张三"), std::string::npos);
  ASSERT_EQ(desktop().focusedText(editor->pid(), chinese + english), chinese + english);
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

TEST_F(ProgramRoadsTest, ACorrectionSpokenInsideADictationIsOfferedToTheNextDictation) {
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
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  EXPECT_NE(dictionaryOfTurn(*gateway, 2).find("章三"), std::string::npos) << dictionaryOfTurn(*gateway, 2);
  EXPECT_EQ(programLog().find("章三"), std::string::npos) << "what was learned is never logged";
}

}  // namespace
}  // namespace roridud::e2e
