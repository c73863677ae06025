// The real program beside a keyring that does not answer: its daemon stopped, as a hung one is, on a session bus
// that still carries the tray and the accessibility calls. What the user dictates is typed and kept in memory
// until the keyring answers, and a result whose save the keyring holds at the quit is said lost in the quit's line.

#include <string>
#include <vector>

#include "ProgramRoad.hpp"

namespace roridud::e2e {
namespace {

class SilentKeyringRoadTest : public ProgramRoadsTest {
 protected:
  void TearDown() override {
    // The desktop's keyring serves the tests after this one.
    if (keyringHeld_) holdKeyring(false);
    ProgramRoadsTest::TearDown();
  }

  void holdKeyring(bool held) {
    desktop().holdKeyring(held);
    keyringHeld_ = held;
  }

  // A gateway for two starts of the program, each answering its commit with the dictated text.
  [[nodiscard]] std::unique_ptr<fixtures::FakeGatewayProcess> gatewayForTwoStarts() const {
    json::Value scenario = gatewayScenario(transcriptFinal(kDictated, 0.92));
    scenario["connections"].push_back(scenario["connections"][0]);
    scenario["concurrent"] = true;
    return desktop().startGateway(gatewayFiles_.path(), scenario);
  }

  bool keyringHeld_ = false;
};

// The keyring does not answer at the launch: the dictation is typed all the same, the tray and the log say once
// that results are kept in memory until the keyring answers, and once it answers the store opens by itself, the
// tray stops naming the keyring, and the result is sealed in the store: the next start offers it.
TEST_F(SilentKeyringRoadTest, ADictationWhileTheKeyringDoesNotAnswerIsTypedKeptInMemoryAndSavedOnceItAnswers) {
  const auto gateway = gatewayForTwoStarts();
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  holdKeyring(true);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  auto [item, menu] = trayMenu();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 本机密钥环未应答：听写照常写入，结果仅保存在内存中，密钥环应答后自动保存"));
  EXPECT_TRUE(awaitTraySays(item, menu, "加密存储 · 未打开：本机密钥环未应答"));
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated) << programLog();
  EXPECT_TRUE(awaitTraySays(item, menu, "最近结果 · 可用"));
  EXPECT_EQ(occurrences("结果仅保存在内存中，密钥环应答后自动加密保存"), 1U) << programLog();

  holdKeyring(false);
  EXPECT_TRUE(eventually([&] {
    (void)trayHost_->aboutToShow(item, menu, 0);
    const auto layout = trayHost_->layout(item, menu);
    return layout && !traySays(*layout, "密钥环未应答") && traySays(*layout, "最近结果 · 可用");
  })) << "the store never opened once the keyring answered: " << programLog();
  EXPECT_EQ(occurrences("本机密钥环已应答：本机加密存储已打开"), 1U) << programLog();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  EXPECT_EQ(occurrences("退出时最近结果未能保存"), 0U) << programLog();

  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  std::tie(item, menu) = trayMenu();
  EXPECT_TRUE(eventually([&] {
    (void)trayHost_->aboutToShow(item, menu, 0);
    const auto layout = trayHost_->layout(item, menu);
    return layout && traySays(*layout, "最近结果 · 可用") && offersAKeptResult(*layout);
  })) << "the next start offers no kept result: " << programLog();
}

// The keyring stops answering while the program runs, the store open: the dictation is typed, but its result's
// record needs the store's key from the keyring to be sealed, and the quit that follows waits for it only so long.
// The quit's line says the result could not be saved and that the next start will not offer it; the program ends
// cleanly and leaves nothing half written; and the next start, the keyring answering again, offers nothing.
TEST_F(SilentKeyringRoadTest, AResultTheKeyringHoldsAtTheQuitIsSaidLostInTheQuitsLine) {
  const auto gateway = gatewayForTwoStarts();
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  auto [item, menu] = trayMenu();
  ASSERT_TRUE(awaitTraySays(item, menu, "Roridud · 就绪"));
  const auto editor = startEditor("line");
  holdKeyring(true);
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated) << programLog();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  EXPECT_EQ(occurrences("退出时最近结果未能保存（本机密钥环未及时应答）；下次启动不会提供它，未留下写了一半的文件"), 1U)
      << programLog();

  holdKeyring(false);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  std::tie(item, menu) = trayMenu();
  EXPECT_TRUE(awaitTraySays(item, menu, "Roridud · 就绪"));
  EXPECT_TRUE(awaitTraySays(item, menu, "最近结果 · 暂无"));
}

}  // namespace
}  // namespace roridud::e2e
