#pragma once

// The real program's bounded conversation as a road drives it (ProgramRoad.hpp): a held request to converse,
// answered by the agent with a conversation's start; then the user's turns, each said into the microphone and
// ended by the user falling silent (the program's own end-of-speech detection commits it), each answered by the
// agent inside the conversation and spoken by a speech double of the test's own, whose tone lasts long enough
// for the key to land while it is heard. What the road observes is the program's outside: the gateway's records
// (turn starts and commits), the output sink's monitor (the answers heard), the privacy pill as an assistive tool
// reads it, and the program's log.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRoad.hpp"
#include "support/MonitorRecording.hpp"

namespace roridud::e2e {

inline const std::string kConverseRequest = "我们连续聊一会儿吧";
// What the user asks in the conversation's turns, in order, and what the agent answers each with.
inline const std::vector<std::string> kConversationQuestions = {"第一轮想问天气", "第二轮想问时间", "第三轮想问日程"};
inline const std::vector<std::string> kConversationAnswers = {"The first answer.", "The second answer.",
                                                              "The third answer."};
// Every answer's tone: long enough that a press lands while it plays, however slow the machine.
inline constexpr double kAnswerSeconds = 8;
inline constexpr std::size_t kAnswerSamples = static_cast<std::size_t>(kAnswerSeconds * 24'000);
// The quiet room the microphone hears between turns, longer than any test of the suite lasts.
inline constexpr double kRoomSeconds = 600;

// A gateway's scenario: the first commit's transcript is the request to converse, which the agent answers with a
// conversation's start; each later commit's is the next question, answered inside the conversation. Connections
// are served as they come (the gateway's warm-up beside the stream), a dropped stream welcomed again.
inline json::Value conversationScenario() {
  const json::Value converse{{"kind", "converse"}, {"action", "start"}};
  json::Value agent{{"scripts", json::Value{{kConverseRequest, converse}}}};
  for (std::size_t i = 0; i < kConversationQuestions.size(); ++i) {
    agent["scripts"][kConversationQuestions[i]] =
        json::Value{{"kind", "answer"}, {"conversation", true}, {"text", kConversationAnswers[i]}};
  }
  json::Value scenario = gatewayScenario(transcriptFinal(kConverseRequest, 0.93), agent);
  json::Value& rules = scenario["connections"][0]["rules"];
  rules.back()["times"] = 1;
  for (std::size_t i = 0; i < kConversationQuestions.size(); ++i) {
    json::Value final = transcriptFinal(kConversationQuestions[i], 0.93);
    final["result_id"] = "result-turn-" + std::to_string(i + 1);
    rules.push_back(
        json::Value{{"on", "turn.commit"}, {"times", 1}, {"do", json::Value::array({json::Value{{"send", final}}})}});
  }
  scenario["concurrent"] = true;
  scenario["connections"].push_back(scenario["connections"][0]);
  return scenario;
}

class BoundedConversationRoadTest : public ProgramRoadsTest {
 protected:
  void SetUp() override {
    ProgramRoadsTest::SetUp();
    if (HasFatalFailure()) return;
    speech_ = desktop().startSpeechDouble(gatewayFiles_.path(), "none", kAnswerSeconds);
    gateway_ = desktop().startGateway(gatewayFiles_.path(), conversationScenario());
    // A quiet room into the microphone's sink for the whole test: an idle null sink is suspended and its monitor
    // gives nothing at all, a microphone that hears only digital zeros is taken for one that does not run, and
    // the end of speech is heard as this quiet, not as no audio.
    silence_ = std::make_unique<testing::ChildProgram>(pacat(noiseFile("room.raw", kRoomSeconds, 64).string()),
                                                       Environment{});
    heard_ = std::make_unique<testing::MonitorRecording>(desktop().pulse().server(),
                                                         gatewayFiles_.path() / "heard.raw", "heard");
    ASSERT_TRUE(heard_->started());
  }

  void TearDown() override {
    voice_.reset();
    silence_.reset();
    ProgramRoadsTest::TearDown();
  }

  static std::vector<std::string> pacat(const std::string& file) {
    return {"/usr/bin/pacat", "--server=" + desktop().pulse().server(), "--device=nul", "--raw", "--format=s16le",
            "--rate=24000",   "--channels=1",                            "--latency-msec=20", file};
  }

  // `seconds` of noise whose samples lie below `bound` in size (32,768: as loud as it gets) in the file `name`.
  fs::path noiseFile(const std::string& name, double seconds, std::uint32_t bound) {
    const fs::path file = gatewayFiles_.path() / name;
    std::string pcm(static_cast<std::size_t>(seconds * kOneSecondOfAudio) & ~std::size_t{1}, '\0');
    std::uint32_t state = 0x2468'ace1;
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
      state = state * 1'103'515'245u + 12'345u;
      const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>((state >> 8) % (2 * bound)) -
                                                    static_cast<std::int32_t>(bound));
      pcm[i] = static_cast<char>(sample & 0xff);
      pcm[i + 1] = static_cast<char>((sample >> 8) & 0xff);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pcm;
    return file;
  }

  // The user says something for `seconds` (loud noise: no stretch of it is silence), then falls silent.
  void say(double seconds) {
    voice_ = std::make_unique<testing::ChildProgram>(pacat(noiseFile("said.raw", seconds, 32'768).string()),
                                                     Environment{});
  }

  void startProgram() {
    ASSERT_NO_FATAL_FAILURE(ProgramRoadsTest::startProgram(*gateway_, 1, RORIDUD_EXECUTABLE, speech_->host()));
  }

  // Whether the gateway saw `turns` turn starts (the request's own turn is the first) within the budget.
  bool awaitTurnStart(std::size_t turns) {
    return gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.start") >= turns; });
  }

  // The request to converse said with the key held, the conversation's first turn listening: its turn started at
  // the gateway and the pill shows the conversation listening with the microphone on.
  void askToConverse() {
    say(120);
    ASSERT_NO_FATAL_FAILURE(
        startTurn(*gateway_, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }));
    key({{XCB_KEY_RELEASE, 500}});
    ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway_, 1));
    voice_.reset();
    ASSERT_NO_FATAL_FAILURE(awaitListening(2));
  }

  // The conversation's turn (the gateway's `turns`th turn start) listens: its audio reaches the gateway, and the
  // pill says the microphone is on.
  void awaitListening(std::size_t turns) {
    ASSERT_TRUE(awaitTurnStart(turns)) << "the conversation's next turn never started\n" << programLog();
    const std::size_t before = receivedAudioBytes(*gateway_);
    ASSERT_TRUE(gateway_->waitForRecords(
        [&](const auto&) { return receivedAudioBytes(*gateway_) >= before + kOneSecondOfAudio / 4; }))
        << "the turn's microphone sent nothing\n" << programLog();
    ASSERT_TRUE(eventually([&] { return listening(); }, {.every = std::chrono::milliseconds(100)}))
        << "the pill says: " << pillSays(program_->pid(), "Conversation") << "\n" << programLog();
  }

  [[nodiscard]] bool listening() const {
    return pillSays(program_->pid(), "Conversation").starts_with("Conversation. Listening. Microphone on.");
  }

  // One turn of the conversation: the question said, then silence; the program's end of speech commits it (the
  // gateway's `commits`th commit), and the answer's first sound is heard. Answers how much was heard before it.
  std::size_t askInTurn(std::size_t commits) {
    const std::size_t heardBefore = heard();
    say(1.5);
    EXPECT_TRUE(
        gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.commit") >= commits; }))
        << "the end of speech never committed the turn\n" << programLog();
    EXPECT_TRUE(eventually([&] { return heard() > heardBefore; }, {.every = std::chrono::milliseconds(5)}))
        << "the answer was never heard\n" << programLog();
    return heardBefore;
  }

  [[nodiscard]] std::size_t heard() const { return audibleSamples(heard_->samples()); }

  // Whether nothing more is heard for a second (the output has gone silent), within the budget.
  bool awaitSilence() {
    std::size_t last = heard();
    return eventually(
        [&] {
          const std::size_t now = heard();
          return std::exchange(last, now) == now;
        },
        {.every = std::chrono::milliseconds(1'000)});
  }

  // The conversation's pill went away (a failure that would also take it away is in the log, expectNoFailure).
  void awaitEnded() {
    ASSERT_TRUE(eventually([] { return !pillOnScreen(); })) << "the pill is still shown\n" << programLog();
  }

  // What the program must never have said on this road.
  void expectNoFailure() {
    const std::string log = programLog();
    for (const char* never : {"有界对话 fail-closed", "连续对话已安全停止", "连续对话未启动", "连续对话权限代际异常",
                              "连续对话响应未绑定当前会话"}) {
      EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
    }
  }

  std::unique_ptr<fixtures::FakeTtsProcess> speech_;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<testing::ChildProgram> silence_;
  std::unique_ptr<testing::ChildProgram> voice_;
  std::unique_ptr<testing::MonitorRecording> heard_;
};

}  // namespace roridud::e2e
