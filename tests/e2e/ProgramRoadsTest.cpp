// Both roads with the real `roridud` program on the shared desktop (ProgramRoad.hpp).
//
// Road A: tap, speak, tap; the final lands in the Qt test editor's field exactly once (as the widget holds it and
// as AT-SPI reads it), the clipboard keeps what it held, and nothing went to the agent loop.
// Road B: hold, ask, let go; the agent loop's answer is rendered once by the speech service and heard on the
// default sink, and the focused field is left alone.
// The tray: found, read and clicked over the session bus as a desktop's panel does, its preview and its voice
// choice heard on the default sink.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "ProgramRoad.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/KeychainRuntimeIdentityProvider.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "platform/linux/session/LibsecretSecretStore.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "shell/AppConfig.hpp"
#include "speech/SignedCatalogTestSupport.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"
#include "support/AtspiFind.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/MonitorRecording.hpp"
#include "support/OracleOutput.hpp"
#include "support/XTestTyping.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "delivery_linux/ClipboardCommand.hpp"

namespace roridud::e2e {
namespace {

TEST_F(ProgramRoadsTest, TapSpeakTapWritesTheFinalIntoTheEditorOnceAndLeavesTheClipboard) {
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  X11Pasteboard clipboard;
  ASSERT_GE(clipboard.clearContents(), 0);
  ASSERT_TRUE(clipboard.setString(kClipboard, Pasteboard::kPlainTextType));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startEditor("line");

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));

  ASSERT_TRUE(program_->waitForLine("已上屏 ", testing::processBudget));
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated);
  EXPECT_TRUE(widgetHolds(*editor, kDictated)) << editor->errorOutput();
  EXPECT_EQ(clipboard.string(Pasteboard::kPlainTextType), kClipboard);
  EXPECT_EQ(count(*gateway, "text", "turn.start"), 1U);
  EXPECT_TRUE(audioFramesIntact(*gateway));
  EXPECT_EQ(count(*gateway, "text", "agent.request"), 0U);
  EXPECT_EQ(count(*gateway, "http", "agent/loop"), 0U);
}

// The microphone is the user's: the program has a record stream on the sound server only while a dictation
// captures (what a desktop's microphone-in-use mark shows), none after the start, none between two dictations,
// none half a minute after the last. The first tap after the start is heard, and so is one half a minute later.
TEST_F(ProgramRoadsTest, TheProgramRecordsFromTheSoundServerOnlyWhileADictationCaptures) {
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startEditor("line");
  EXPECT_EQ(recordStreams(), std::vector<std::string>{}) << "after the start";
  const auto landed = [&](std::size_t dictations) {
    return eventually([&] { return occurrences("已上屏 ") >= dictations; });
  };

  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}));
  const auto capturing = recordStreams();
  ASSERT_TRUE(capturing);
  EXPECT_EQ(capturing->size(), 1U) << "a dictation records through one stream";
  tap();
  ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway));
  ASSERT_TRUE(landed(1)) << programLog();
  // The capture's stream was let go of before the turn was committed.
  EXPECT_EQ(recordStreams(), std::vector<std::string>{}) << "between two dictations";

  std::this_thread::sleep_for(std::chrono::seconds(30));
  EXPECT_EQ(recordStreams(), std::vector<std::string>{}) << "half a minute after a dictation";
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  ASSERT_TRUE(landed(2)) << programLog();
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated + kDictated), kDictated + kDictated);
  EXPECT_EQ(recordStreams(), std::vector<std::string>{}) << "after the second dictation";
  // Each tap was heard the first time: the program refused none for a microphone that did not start.
  EXPECT_EQ(occurrences("听写麦克风准备失败"), 0U) << programLog();
}

// The editor stops answering (stopped, its focus unchanged) as the final is about to be written: the program reads
// the target off its main thread, so a panel's question to the tray is answered within a second throughout (the
// main thread froze for seconds when it read the target itself), and the final is kept, said to be for a target
// that did not answer; nothing is written into the field.
TEST_F(ProgramRoadsTest, AStoppedEditorNeverFreezesTheProgramAndIsSaidNotToAnswer) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startEditor("line");
  const auto [item, menu] = trayMenu();
  ASSERT_FALSE(menu.empty());

  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}));
  editor->signal(SIGSTOP);
  tap();
  // Asked until the program said the target did not answer, the editor stopped all along.
  std::chrono::steady_clock::duration longest{};
  bool said = false;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !said && std::chrono::steady_clock::now() < bound;) {
    const auto asked = std::chrono::steady_clock::now();
    const bool answered = trayHost_->layout(item, menu).has_value();
    longest = std::max(longest, std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(answered) << trayHost_->error();
    said = programLog().find("写入目标没有响应") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  editor->signal(SIGCONT);
  EXPECT_TRUE(said) << "the program never said the target did not answer";
  EXPECT_LT(longest, std::chrono::seconds(1)) << "the tray waited "
                                               << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                               << " ms for the main thread";
  EXPECT_EQ(count(*gateway, "text", "turn.commit"), 1U);
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
  EXPECT_EQ(programLog().find("已上屏"), std::string::npos);
}

// The program's short road beside load, a suite of its own so that it claims its processors alone.
class LoadedProgramRoadTest : public ProgramRoadsTest {};

// How many dictations the loaded road makes: five, or as many as RORIDUD_LOADED_ROAD_DICTATIONS says. A rare write
// that lands but is not proven within its deadline shows only in hundreds (run so on two cores with `taskset -c 0,1`).
std::size_t loadedRoadDictations() {
  const char* given = std::getenv("RORIDUD_LOADED_ROAD_DICTATIONS");
  return given != nullptr && std::atoi(given) > 0 ? static_cast<std::size_t>(std::atoi(given)) : 5;
}

// Dictations in a row into the system editor (GTK) while two processor hogs keep every processor busy: each lands
// once, exactly, and is proven there; none is reported as a changed or missing target, since the focus never
// moved. The tally of what the program said is printed, also when every dictation was proven.
TEST_F(LoadedProgramRoadTest, DictationsLandInTheSystemEditorAndAreProvenBesideTwoProcessorHogs) {
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startSystemEditor("dictated.txt");
  ASSERT_FALSE(HasFailure());

  // A hog ends itself after ten minutes: a long road starts its two afresh every five.
  std::optional<testing::CpuHog> hog;
  std::optional<testing::CpuHog> secondHog;
  std::chrono::steady_clock::time_point hogsStarted;
  const auto keepHogsRunning = [&] {
    if (hog && std::chrono::steady_clock::now() - hogsStarted < std::chrono::minutes(5)) return;
    hog.reset();
    secondHog.reset();
    hog.emplace();
    secondHog.emplace();
    hogsStarted = std::chrono::steady_clock::now();
  };
  keepHogsRunning();
  ASSERT_TRUE(hog->running() && secondHog->running());
  const std::size_t dictations = loadedRoadDictations();
  constexpr std::string_view kProven = "已上屏 ";
  const std::vector<std::string> kNever = {"输入目标已变化", "原输入目标权限已变化", "未找到可访问的输入目标",
                                           "未发送文本", "回读未确认", "当前剪贴板无法无损保存"};
  std::size_t proven = 0;
  std::size_t textInPlace = 0;
  std::map<std::string, std::size_t> said;
  std::string expected;
  for (std::size_t turn = 1; turn <= dictations; ++turn) {
    SCOPED_TRACE(turn);
    keepHogsRunning();
    // Only this turn's part of the log is searched: the whole of hundreds of turns, read every few milliseconds,
    // would take the processors the program needs.
    const std::size_t logStart = programLog().size();
    ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, turn));
    expected += kDictated;
    std::string log;
    const auto ended = [&] {
      log = programLog().substr(logStart);
      return log.find(kProven) != std::string::npos ||
             std::any_of(kNever.begin(), kNever.end(), [&](const std::string& never) {
               return log.find(never) != std::string::npos;
             });
    };
    EXPECT_TRUE(eventually(ended)) << "nothing said of the write";
    const bool landed = desktop().focusedText(editor->pid(), expected) == expected;
    EXPECT_TRUE(landed);
    if (landed) ++textInPlace;
    if (log.find(kProven) != std::string::npos) {
      ++proven;
    } else {
      // What the program said of a write it did not prove, to find why among hundreds of turns.
      std::cout << "[ loaded road ] turn " << turn << " unverified:\n" << log << std::endl;
    }
    for (const std::string& never : kNever) {
      if (log.find(never) != std::string::npos) ++said[never];
    }
    // A field that does not hold what it should would make every later turn's comparison fail as well.
    ASSERT_TRUE(landed) << program_->errorOutput();
  }
  std::cout << "[ loaded road ] " << dictations << " dictations into mousepad: " << textInPlace
            << " with the text in place, " << proven << " proven, " << dictations - proven << " unverified";
  for (const auto& [message, times] : said) std::cout << "; " << times << "x \"" << message << "\"";
  std::cout << std::endl;
  EXPECT_EQ(proven, dictations);
  EXPECT_TRUE(said.empty());
}

// A question held for two seconds a second after the program is ready, beside two processor hogs from the launch
// on: the microphone's first start may outlast the hold, and what was said from the press on is still asked and
// its answer heard. A press the program refuses because its store is still opening is made again.
TEST_F(LoadedProgramRoadTest, AQuestionHeldASecondAfterTheStartBesideTwoProcessorHogsIsAnswered) {
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const json::Value agent{{"scripts", {{kQuestion, answer}}}};
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92), agent));
  testing::CpuHog hog;
  testing::CpuHog secondHog;
  ASSERT_TRUE(hog.running() && secondHog.running());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());
  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  bool committed = false;
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !committed && std::chrono::steady_clock::now() < bound;) {
    const std::size_t refusedBefore = occurrences("听写尚未就绪");
    key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 2000}});
    bool refused = false;
    eventually([&] {
      committed = count(*gateway, "text", "turn.commit") >= 1;
      refused = !committed && occurrences("听写尚未就绪") > refusedBefore;
      return committed || refused || occurrences("听写麦克风准备失败") > 0;
    });
    if (!refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // pressed again at once, it reads as chatter
  }
  ASSERT_TRUE(committed) << "the held question was never committed\n" << programLog();
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }))
      << "the answer was never heard\n" << programLog();
  EXPECT_EQ(count(*gateway, "text", "agent.request"), 1U);
  EXPECT_EQ(occurrences("听写麦克风准备失败"), 0U) << programLog();
}

TEST_F(ProgramRoadsTest, HoldAskReleaseSpeaksTheAnswerOnTheDefaultSinkAndLeavesTheField) {
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const json::Value agent{{"scripts", {{kQuestion, answer}}}};
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92), agent));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startEditor("line");
  const std::size_t rendersBefore = desktop().tts().records().size();
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));

  // The double renders one second of tone; most of it reaches the loudspeaker.
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }, {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard.samples()) << " samples";
  heard.stop();
  EXPECT_LE(audibleSamples(heard.samples()), 30'000U);
  // The speech service is shared: other renders (the fixed phrases a launch prepares) may come and go.
  const auto renders = desktop().tts().records();
  EXPECT_EQ(std::count_if(renders.begin() + static_cast<std::ptrdiff_t>(rendersBefore), renders.end(),
                          [](const json::Value& record) {
                            return json::parse(record["body"].get<std::string>()).value("text", "") == kAnswer;
                          }),
            1);

  EXPECT_EQ(count(*gateway, "text", "agent.request"), 1U);
  const auto digest = crypto::sha256(asBytes(kQuestion));
  bool carriesTheQuestion = false;
  for (const json::Value& record : gateway->records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "agent.request") continue;
    const std::string text = frame.dump();
    carriesTheQuestion = text.find(hex::encode(digest)) != std::string::npos;
  }
  EXPECT_TRUE(carriesTheQuestion) << "no agent request carries the question's digest";
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
  EXPECT_EQ(program_->errorOutput().find("已上屏"), std::string::npos);
  // The arbiter's own record of the turn and of the speech agrees with what ran, the answer spoken to its end.
  EXPECT_EQ(programLog().find("Arbiter 真相校验分歧"), std::string::npos) << programLog();
}


// The live-performance runner of tools/qa-runner on `folder`: "prepare" before the run, "verify" after it.
json::Value livePerformanceRunner(const fs::path& folder, const std::string& action) {
  return json::parse(testing::oracleOutput((fs::path(RORIDUD_QA_RUNNER_DIR) / "live_performance.py").string(),
                                           action + " --dir " + folder.string() + " --program " +
                                               fs::path(RORIDUD_EXECUTABLE).string()));
}

}  // namespace

// An ordinary run measured from outside: the QA runner prepares the live-performance folder bound to this build,
// the held question's answer is spoken (in one piece, or streamed: its first clause spoken while the rest still
// comes), and after the quit the runner finds the answer's first-talk row (from the end of the question to the
// first sample the sink played) inside the window the provenance binds.
void ProgramRoadsTest::expectTheSpokenAnswersFirstTalk(const json::Value& deltas) {
  const fs::path folder = home_.path() / "live-performance";
  ASSERT_TRUE(livePerformanceRunner(folder, "prepare").contains("app_binary_sha256"));
  extraEnvironment_["RORIDUD_LIVE_PERF_QA_DIR"] = folder.string();
  const json::Value answer{{"kind", "answer"}, {"deltas", deltas}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayScenario(transcriptFinal(e2e::kQuestion, 0.92), json::Value{{"scripts", {{e2e::kQuestion, answer}}}}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  ASSERT_NE(programLog().find("实播性能 QA 导出已在启动时武装（owner-only，仅本次会话）"), std::string::npos) << programLog();
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());

  const std::uint64_t pressed = LivePerformanceRecorder::nowNanoseconds();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }, {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard.samples()) << " samples";
  const std::uint64_t heardBy = LivePerformanceRecorder::nowNanoseconds();
  heard.stop();
  ASSERT_NO_FATAL_FAILURE(quitBySIGTERM());
  EXPECT_NE(programLog().find("条实播样本，本进程不再导出）"), std::string::npos) << programLog();

  const json::Value report = livePerformanceRunner(folder, "verify");
  ASSERT_TRUE(report.value("ok", false)) << report.dump();
  const auto& rows = report["rows"];
  const auto isFirstTalk = [](const json::Value& row) {
    return row["kind"] == "first_talk" && row["correlation_id"].get<std::string>().starts_with("response_");
  };
  const auto firstTalk = std::find_if(rows.begin(), rows.end(), isFirstTalk);
  ASSERT_NE(firstTalk, rows.end()) << report.dump();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), isFirstTalk), 1) << "one first talk per answer: " << report.dump();
  const std::uint64_t endOfSpeech = std::stoull((*firstTalk)["eos_ns"].get<std::string>());
  const std::uint64_t firstSample = std::stoull((*firstTalk)["first_sample_ns"].get<std::string>());
  // The question ended after the key went down, and the sink had played the answer's first sample by the time
  // this test heard it.
  EXPECT_LE(pressed, endOfSpeech);
  EXPECT_LE(endOfSpeech, firstSample);
  EXPECT_LE(firstSample, heardBy);
  EXPECT_EQ((*firstTalk)["semantic"], "true");
  EXPECT_EQ((*firstTalk)["truthful"], "true");
}

namespace {

TEST_F(ProgramRoadsTest, ALivePerformanceRunRecordsTheSpokenAnswersFirstTalkForTheRunner) {
  expectTheSpokenAnswersFirstTalk(json::Value::array({kAnswer}));
}

TEST_F(ProgramRoadsTest, ALivePerformanceRunRecordsAStreamedAnswersFirstTalkFromItsFirstClause) {
  expectTheSpokenAnswersFirstTalk(json::Value::array({"Two plus two is four. ", "Four is even, and so is two."}));
}

// Road B with the owner's personal context: a fact saved in the program's encrypted store (opened beside the
// running program with the key the desktop's keyring holds), then a held question whose agent searches for it: the
// request after the search carries the fact as evidence, and the answer that cites it is spoken.
TEST_F(ProgramRoadsTest, AHeldQuestionsContextSearchCarriesTheFactTheOwnerKeeps) {
  const std::string question = "Where does my sister live?";
  const std::string fact = "My sister Ana lives in Lisbon";
  const json::Value search{{"kind", "search"}, {"query", "where does my sister live"}, {"text", kAnswer}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(), gatewayScenario(transcriptFinal(question, 0.92), json::Value{{"scripts", {{question, search}}}}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(),
                                       R"(,"allow_remote_personal_context_egress":true)"));
  {
    testing::ScopedEnvironment environment;
    for (const auto& [name, value] : desktop().programEnvironment(home_.path(), runtime_.path())) {
      if (value) {
        environment.set(name, *value);
      } else {
        environment.unset(name);
      }
    }
    LibsecretSecretStore secrets(home_.path() / "test-secret-store.lock");
    KeychainStoreKeyProvider keys(secrets, KeychainStoreKeyProvider::kStoreService,
                                  KeychainStoreKeyProvider::kStoreAccount);
    SecureLocalStore store(keys);
    const RuntimeIdentity identity = KeychainRuntimeIdentityProvider(secrets).loadOrCreate();
    const Date now = SystemClock::shared().wallNow();
    store.save(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-sister"), identity.ownerID, "local-personal",
                             std::nullopt, "user", fact, std::nullopt, now, now});
  }
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));

  std::optional<json::Value> output;
  ASSERT_TRUE(eventually([&] { return (output = contextSearchOutput(*gateway)).has_value(); })) << program_->errorOutput();
  ASSERT_EQ((*output)["evidence"].size(), 1U) << output->dump();
  EXPECT_EQ((*output)["evidence"][0]["untrusted_text"], fact);
  EXPECT_EQ((*output)["source_availability"][0]["state"], "available");
  EXPECT_TRUE(eventually([&] {
    const auto renders = desktop().tts().records();
    return std::any_of(renders.begin(), renders.end(), [](const json::Value& record) {
      return json::parse(record["body"].get<std::string>()).value("text", "") == kAnswer;
    });
  })) << "the answer that cites the evidence was accepted and spoken";
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
}


// The program is killed as soon as the final shows in the editor, whether or not it has yet recorded the write as
// done: started again in the same home, it writes the next turn's final after it, and the first never again.
// The second write is not this test's subject: beside a loaded machine's compilers it may miss the bounds the
// program keeps, and then settles as it must (the paste sent but not read back in time, or the text kept when the
// clipboard could not be saved in time). The editor shows which: the second final once, or nothing new; never
// the first final a second time.
TEST_F(ProgramRoadsTest, KilledRightAfterTheWriteTheFinalIsNeverWrittenAgain) {
  const std::string second = "第二轮 second";
  json::Value scenario = gatewayScenario(transcriptFinal(kDictated, 0.92));
  scenario["connections"].push_back(gatewayScenario(transcriptFinal(second, 0.92))["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway));
  ASSERT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated);
  program_->signal(SIGKILL);
  ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value());

  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::tap, 2));
  const std::string landed = "已上屏 ";
  const std::string unconfirmed = "粘贴事件已发出但目标回读未确认";
  const std::string kept = "当前剪贴板无法无损保存";
  std::string settled;
  ASSERT_TRUE(eventually([&] {
    const std::string log = programLog();
    for (const std::string& outcome : {landed, unconfirmed, kept}) {
      if (log.find(outcome) != std::string::npos) settled = outcome;
    }
    return !settled.empty();
  })) << program_->errorOutput();
  const std::string expected = settled == kept ? kDictated : kDictated + second;
  EXPECT_EQ(desktop().focusedText(editor->pid(), expected), expected) << settled;
  EXPECT_TRUE(widgetHolds(*editor, expected)) << editor->errorOutput();
}

// The tray as a desktop's panel sees it: the program registers its status notifier item with the session's
// watcher, and its menu is read and clicked over the session bus. With a signed catalog that certifies the male
// voice, the preview is heard on the default sink in the owner's voice; the male voice chosen in the menu is
// confirmed aloud in that voice, shows as the chosen entry, and is still the chosen one when the program is
// started again in the same home.
TEST_F(ProgramRoadsTest, TheTraysPreviewIsHeardAndAVoiceChosenThereIsConfirmedAloudAndKept) {
  trayHost_ = std::make_unique<StatusNotifierHost>(
      desktop().programEnvironment(home_.path(), runtime_.path()).at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  StatusNotifierHost& host = *trayHost_;
  ASSERT_EQ(host.error(), "");
  json::Value scenario = gatewayScenario(transcriptFinal(kDictated, 0.92));
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  const auto signer = catalog_test::TestSigningKey::numbered(3, "catalog-signing-key-3");
  writeSignedCatalog(signer);
  const fs::path program = installProgram(signer);
  const std::size_t rendersBefore = desktop().tts().records().size();
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, program));

  const std::string female =
      VoiceProfileCatalog::builtIn(std::nullopt, 1, 1).profile(VoiceProfileID::femaleOriginal).displayName();
  const std::string male = catalog_test::maleProfile().value("display_name", "");
  const std::string preview = "试听当前声音";
  // The voice section fills in once the program's store has opened.
  const auto voicesShown = [&](const TrayMenuEntry& root) {
    const TrayMenuEntry* previewEntry = root.find(preview);
    const TrayMenuEntry* maleEntry = root.find(male);
    return previewEntry != nullptr && previewEntry->enabled && maleEntry != nullptr && maleEntry->visible &&
           maleEntry->enabled;
  };
  const auto chosen = [&](const TrayMenuEntry& root, const std::string& voice) {
    const TrayMenuEntry* femaleEntry = root.find(female);
    const TrayMenuEntry* maleEntry = root.find(male);
    return femaleEntry != nullptr && maleEntry != nullptr && femaleEntry->toggleType == "checkmark" &&
           maleEntry->toggleType == "checkmark" && femaleEntry->toggleState == (voice == female ? 1 : 0) &&
           maleEntry->toggleState == (voice == male ? 1 : 0) && root.find("声音 · " + voice) != nullptr;
  };
  // A click on the entry labelled `label`, and how much of a second's tone the default sink then played.
  const auto clickAndListen = [&](const std::string& item, const std::string& menu, const TrayMenuEntry& root,
                                  const std::string& label, const std::string& recording) {
    testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / recording, "heard");
    EXPECT_TRUE(heard.started());
    const TrayMenuEntry* entry = root.find(label);
    if (entry == nullptr || !host.click(item, menu, entry->id)) {
      ADD_FAILURE() << "no click on " << label << ": " << host.error();
      return std::size_t{0};
    }
    eventually([&] { return audibleSamples(heard.samples()) >= 18'000; }, {.every = std::chrono::milliseconds(50)});
    return audibleSamples(heard.samples());
  };

  const auto item = host.awaitItem(program_->pid());
  ASSERT_TRUE(item) << "the program never registered a tray item";
  const auto menu = host.menuPath(*item);
  ASSERT_TRUE(menu) << host.error();
  const auto first = host.awaitLayout(*item, *menu, [](const TrayMenuEntry&) { return true; });
  ASSERT_TRUE(first) << host.error();
  EXPECT_EQ(unlabelled(*first), std::vector<std::int32_t>{}) << "empty entries before the voices are known";
  const auto shown = host.awaitLayout(*item, *menu, voicesShown);
  ASSERT_TRUE(shown && voicesShown(*shown)) << "the voice section never filled in: " << host.error();
  EXPECT_TRUE(chosen(*shown, female));
  EXPECT_EQ(unlabelled(*shown), std::vector<std::int32_t>{}) << "empty entries once the voices are known";

  // The double renders one second of tone; most of it reaches the loudspeaker.
  EXPECT_GE(clickAndListen(*item, *menu, *shown, preview, "preview.raw"), 18'000U);
  EXPECT_EQ(renderedVoices(std::string(VoiceSelectionApplication::kMenuPreviewText), rendersBefore),
            std::vector<std::string>{std::string(VoiceProfileCatalog::builtInFemaleReferenceID)});

  EXPECT_GE(clickAndListen(*item, *menu, *shown, male, "choice.raw"), 18'000U);
  EXPECT_EQ(renderedVoices("已切换为男声。", rendersBefore), std::vector<std::string>{catalog_test::testMaleReference});
  const auto afterChoice = host.awaitLayout(*item, *menu, [&](const auto& root) { return chosen(root, male); });
  EXPECT_TRUE(afterChoice && chosen(*afterChoice, male)) << "the menu does not show the male voice as chosen";

  program_->signal(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(testing::processBudget)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2, program));
  const auto relaunched = host.awaitItem(program_->pid());
  ASSERT_TRUE(relaunched) << "the program started again never registered a tray item";
  const auto relaunchedMenu = host.menuPath(*relaunched);
  ASSERT_TRUE(relaunchedMenu) << host.error();
  const auto kept = host.awaitLayout(*relaunched, *relaunchedMenu,
                                     [&](const auto& root) { return voicesShown(root) && chosen(root, male); });
  EXPECT_TRUE(kept && chosen(*kept, male)) << "the choice was not kept";
}


// The question is still with the agent when the key goes down again: that turn ends with its words kept among the
// recent results, the press starts the dictation it was meant for, and the answer that comes afterwards is never
// spoken.
TEST_F(ProgramRoadsTest, APressWhileTheAgentPlansKeepsTheQuestionAndStartsTheNewDictation) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  // The agent's answer waits for this file: the press comes while the question is surely being planned.
  const fs::path answerMayGo = gatewayFiles_.path() / "answer-may-go";
  const json::Value answer{{"kind", "answer"},
                           {"deltas", json::Value::array({kAnswer})},
                           {"ws", {{"final_after_file", answerMayGo.string()}}}};
  json::Value scenario =
      gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}});
  auto& rules = scenario["connections"][0]["rules"];
  rules[rules.size() - 1]["times"] = 1;
  rules.push_back(json::Value{{"on", "turn.commit"},
                              {"do", json::Value::array({json::Value{{"send", transcriptFinal(kDictated, 0.92)}}})}});
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  const std::size_t rendersBefore = desktop().tts().records().size();
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  const auto editor = startEditor("line");

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(eventually([&] { return count(*gateway, "text", "agent.request") == 1; })) << program_->errorOutput();
  const auto planning = trayHost_->awaitLayout(
      item, menu, [](const TrayMenuEntry& root) { return root.find("Roridud · 正在理解并规划本轮…") != nullptr; });
  ASSERT_TRUE(planning && planning->find("Roridud · 正在理解并规划本轮…") != nullptr)
      << "the tray never said it was planning";

  // A tap: the new turn starts once the gateway, held by the agent's answer, reads on.
  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  const std::size_t refusedBefore = refusalCount();
  tap();
  const auto kept = trayHost_->awaitLayout(item, menu, offersAKeptResult);
  EXPECT_TRUE(kept && offersAKeptResult(*kept)) << "the question was not kept: " << program_->errorOutput();
  std::ofstream(answerMayGo) << "go";
  // A microphone that a loaded machine starts too slowly refuses the press, and says so: the user presses again.
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}, 2, refusedBefore)) << program_->errorOutput();
  tap();
  ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway, 2));

  ASSERT_TRUE(program_->waitForLine("已上屏 ", testing::processBudget)) << program_->errorOutput();
  EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated);
  EXPECT_TRUE(renderedVoices(kAnswer, rendersBefore).empty()) << "the answer of the ended turn was spoken";
}

// The screen is locked while a long answer is spoken: the loudspeaker falls silent then, not at the answer's end.
TEST_F(ProgramRoadsTest, ALockSilencesTheAnswerBeingSpoken) {
  const auto speech = desktop().startSpeechDouble(gatewayFiles_.path(), "none", 30);
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, speech->host()));
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 24'000; }, {.every = std::chrono::milliseconds(50)}))
      << "the answer was never heard: " << program_->errorOutput();
  lockSession(true);
  const std::size_t atLock = audibleSamples(heard.samples());

  // Silent: nothing more is heard over two seconds of recording.
  EXPECT_TRUE(settles([&] { return audibleSamples(heard.samples()); }));
  heard.stop();
  // Of thirty seconds, what the player still held when the lock came may play; far from the rest.
  EXPECT_LT(audibleSamples(heard.samples()), atLock + 5 * 24'000U) << program_->errorOutput();
}


// An answer kept among the recent results, then the screen locked and unlocked: the tray offers it no more, and
// neither does the program started again.
TEST_F(ProgramRoadsTest, AnAnswerKeptBeforeALockIsOfferedNeitherAfterTheUnlockNorAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  json::Value scenario =
      gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}});
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  const auto kept = trayHost_->awaitLayout(item, menu, offersAKeptResult);
  ASSERT_TRUE(kept && offersAKeptResult(*kept)) << "the answer was never kept: " << program_->errorOutput();

  lockSession(true);
  ASSERT_TRUE(program_->waitForLine("隐私/系统边界触发：reason=screenLocked", testing::processBudget))
      << program_->errorOutput();
  lockSession(false);
  const auto unlocked = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("最近结果 · 暂无") != nullptr;
  });
  EXPECT_TRUE(unlocked && !offersAKeptResult(*unlocked)) << "the answer is still offered after the unlock";

  program_->signal(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(testing::processBudget)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
  const auto [relaunchedItem, relaunchedMenu] = trayMenu();
  const auto relaunched = trayHost_->awaitLayout(relaunchedItem, relaunchedMenu, showsTheVoices);
  ASSERT_TRUE(relaunched && showsTheVoices(*relaunched)) << "the store never opened: " << program_->errorOutput();
  EXPECT_FALSE(offersAKeptResult(*relaunched)) << "the answer from before the lock is offered after a restart";
}


// An answer kept among the recent results is copied from the tray: a click on "复制最近结果" over dbusmenu, and
// another X client (xclip) reads the answer from the clipboard.
TEST_F(ProgramRoadsTest, TheTraysCopyEntryPutsTheKeptAnswerOnTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  const auto kept = trayHost_->awaitLayout(item, menu, offersAKeptResult);
  ASSERT_TRUE(kept && offersAKeptResult(*kept)) << "the answer was never kept: " << program_->errorOutput();
  const TrayMenuEntry* copy = kept->find("复制最近结果");
  ASSERT_TRUE(copy != nullptr && copy->enabled);
  ASSERT_TRUE(trayHost_->click(item, menu, copy->id)) << trayHost_->error();
  std::string pasted;
  EXPECT_TRUE(eventually([&] {
    pasted = clipboardCommandOutput(desktop().display(), "/usr/bin/xclip -selection clipboard -o 2>/dev/null");
    return pasted == kAnswer;
  })) << "the clipboard holds \"" << pasted << "\": " << program_->errorOutput();
}

// Every label of the tray's tree, one a line.
std::string everyLabel(const TrayMenuEntry& root) {
  std::string labels;
  for (const TrayMenuEntry& child : root.children) labels += child.label + "\n" + everyLabel(child);
  return labels;
}

// Whether `text` says "fn" or "Fn" as a word, the key a Linux keyboard does not report.
bool namesFn(const std::string& text) {
  static const std::regex word("(^|[^A-Za-z_])[Ff][Nn]($|[^A-Za-z_])");
  return std::regex_search(text, word);
}

// The text of the program's dialog that says `marker` as an assistive tool reads it (every name in its window, one
// a line), once it shows; its button `close` then closes it with the pointer, as the user would.
std::string readAndCloseDialog(pid_t pid, const std::string& marker, const std::string& close,
                               const std::string& display) {
  const auto says = [&](AtspiAccessible* node) {
    return testing::atspiText(atspi_accessible_get_name(node, nullptr)).find(marker) != std::string::npos;
  };
  std::string text;
  testing::AtspiObject button;
  const bool shown = eventually([&] {
    testing::AtspiObject window = testing::atspiFindInApplication(pid, says);
    if (!window) return false;
    for (int depth = 0; depth < 32; ++depth) {
      testing::AtspiObject parent(atspi_accessible_get_parent(window.get(), nullptr));
      if (!parent || atspi_accessible_get_role(parent.get(), nullptr) == ATSPI_ROLE_APPLICATION) break;
      window = std::move(parent);
    }
    text.clear();
    (void)testing::atspiFind(window.get(), [&](AtspiAccessible* node) {
      text += testing::atspiText(atspi_accessible_get_name(node, nullptr)) + "\n";
      return false;
    });
    button = testing::atspiFind(window.get(), [&](AtspiAccessible* node) {
      return atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON &&
             testing::atspiText(atspi_accessible_get_name(node, nullptr)) == close;
    });
    return button && testing::atspiInActiveWindow(button.get()) && testing::atspiCentre(button.get()).has_value();
  });
  EXPECT_TRUE(shown) << "no dialog saying " << marker << " showed its " << close << " button: " << text;
  if (!shown) return text;
  const auto centre = testing::atspiCentre(button.get());
  EXPECT_TRUE(centre && testing::clickAt(display.c_str(), centre->first, centre->second));
  EXPECT_TRUE(eventually([&] { return !testing::atspiFindInApplication(pid, says); }))
      << "the dialog saying " << marker << " stayed open";
  return text;
}

// Without a configuration there is no gateway, and the status line says so; the rest of the program is there: the
// owner's voices and the recent results, once the store has opened.
TEST_F(ProgramRoadsTest, WithoutAConfigurationEverythingButTheGatewayIsComposed) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  program_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, roadEnvironment());
  ASSERT_TRUE(program_->waitForLine(RoridudApp::kReadyLine, testing::processBudget)) << program_->errorOutput();
  const auto [item, menu] = trayMenu();
  // Nothing was ever kept in this home: not even the first menu, read before the store has opened, has expired.
  const auto first = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry&) { return true; });
  ASSERT_TRUE(first) << trayHost_->error();
  EXPECT_EQ(first->find("最近结果 · 已过期"), nullptr);
  const auto shown = trayHost_->awaitLayout(item, menu, showsTheVoices);
  ASSERT_TRUE(shown && showsTheVoices(*shown)) << "no voices without a configuration: " << program_->errorOutput();
  EXPECT_NE(shown->find("Roridud · 配置缺失，请运行 make install"), nullptr);
  EXPECT_NE(shown->find("最近结果 · 暂无"), nullptr);

  // The preview says that no speech service is configured, then the status returns to what a tap would meet, never
  // to "就绪"; the sample sentence is not a recent result.
  ASSERT_NE(shown->find("试听当前声音"), nullptr);
  ASSERT_TRUE(trayHost_->click(item, menu, shown->find("试听当前声音")->id)) << trayHost_->error();
  const auto refused = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("Roridud · 未配置语音服务（tts_url），无法试听") != nullptr;
  });
  EXPECT_TRUE(refused && refused->find("Roridud · 未配置语音服务（tts_url），无法试听") != nullptr)
      << "the preview does not say that no speech service is configured";
  const auto settled = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("Roridud · 未配置语音服务（tts_url），无法试听") == nullptr;
  });
  ASSERT_TRUE(settled && settled->find("Roridud · 未配置语音服务（tts_url），无法试听") == nullptr) << trayHost_->error();
  EXPECT_NE(settled->find("Roridud · 未配置，无法听写；请运行 make install"), nullptr);
  EXPECT_EQ(settled->find("Roridud · 就绪"), nullptr);
  EXPECT_NE(settled->find("最近结果 · 暂无"), nullptr);

  // The submenus as the panel reads them over dbusmenu: titles, separators, what is off and what is on.
  const std::function<void(const TrayMenuEntry&, int, std::string&)> dump = [&](const TrayMenuEntry& entry, int depth,
                                                                               std::string& out) {
    for (const TrayMenuEntry& child : entry.children) {
      out.append(static_cast<std::size_t>(depth) * 2, ' ');
      if (child.type == "separator") {
        out += "---\n";
        continue;
      }
      out += (child.toggleState == 1 ? "[x] " : "") + child.label + (child.enabled ? "" : " (off)") + "\n";
      dump(child, depth + 1, out);
    }
  };
  const auto section = [&](const std::string& title) {
    std::string out;
    if (const TrayMenuEntry* root = shown->find(title)) dump(*root, 0, out);
    return out;
  };
  EXPECT_EQ(section("屏幕上下文 · 关闭"),
            "状态 · 关闭 (off)\n授权范围 · 未设置 (off)\n最近凭证 · 无 (off)\n---\n开启屏幕上下文\n捕获当前窗口一次 (off)\n---\n"
            "浏览器仅限获准域名；隐私页与未知 URL 拒绝 (off)\n");
  EXPECT_NE(shown->find("退出 Roridud"), nullptr);

  // The panel opens the menu: the health section is rebuilt then, with the exact sessions read (none here).
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  const auto opened = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("精确会话 · 未发现可用 Codex / Claude session") != nullptr &&
           root.find("查看纠错记忆… (0)") != nullptr;
  });
  ASSERT_TRUE(opened) << trayHost_->error();
  const auto openedSection = [&](const std::string& title) {
    std::string out;
    if (const TrayMenuEntry* root = opened->find(title)) dump(*root, 0, out);
    return out;
  };
  EXPECT_EQ(openedSection("个性化与数据"),
            "查看纠错记忆… (0)\n查看风格画像…\nPersonal MCP · 未配置\n待确认记忆操作 · 暂无 (off)\n---\n"
            "端到端同步 · 未配置\n  选择 E2EE 同步文件夹…\n  立即同步 (off)\n  ---\n  复制配对密钥…\n  导入配对密钥…\n  ---\n"
            "  停用端到端同步 (off)\n");
  // Without a configuration nor agents: the gateway, the exact sessions (and whatever this desktop lacks).
  const TrayMenuEntry* health = nullptr;
  for (const TrayMenuEntry& entry : opened->children) {
    if (entry.label.rfind("设置与健康 · ", 0) == 0) health = &entry;
  }
  ASSERT_NE(health, nullptr);
  std::string healthText;
  dump(*health, 0, healthText);
  EXPECT_NE(healthText.find("Gateway · 未配置 (off)\n"), std::string::npos) << healthText;
  // The sound server runs and gives a default source.
  EXPECT_NE(healthText.find("麦克风 · 已允许 (off)\n"), std::string::npos) << healthText;
  EXPECT_NE(healthText.find("精确会话 · 未发现可用 Codex / Claude session (off)\nPersonal MCP · 未配置 (off)\n---\n"
                            "打开 Gateway 配置…\n"
                            "重新加载 Gateway 配置\n刷新精确会话\n权限与 右 Ctrl 键设置…\n"),
            std::string::npos)
      << healthText;
  // The key is the default one, named as its cap reads, and the tray never speaks of fn.
  EXPECT_NE(opened->find("按住或轻点 右 Ctrl 说话 · 写、问、做、聊、记、控走同一回路"), nullptr) << everyLabel(*opened);
  EXPECT_FALSE(namesFn(everyLabel(*opened))) << everyLabel(*opened);

  // The configuration entry's dialog, as an assistive tool reads it, names the installers this checkout has: the
  // Makefile's target and the script with the flags it takes.
  const std::string dialog = [&] {
    const TrayMenuEntry* open = opened->find("打开 Gateway 配置…");
    EXPECT_TRUE(open != nullptr && trayHost_->click(item, menu, open->id)) << trayHost_->error();
    return readAndCloseDialog(program_->pid(), "预期路径：", "关闭", desktop().display());
  }();
  const auto checkout = [](const char* file) {
    std::ifstream in(testing::checkoutPath(file));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_NE(dialog.find("\nmake install\n"), std::string::npos) << dialog;
  EXPECT_NE(checkout("Makefile").find("\ninstall:\n\tscripts/install-config\n"), std::string::npos);
  EXPECT_NE(dialog.find("\nscripts/install-config --gateway-url <URL> --token-stdin\n"), std::string::npos) << dialog;
  for (const char* flag : {"    --gateway-url) ", "    --token-stdin) "}) {
    EXPECT_NE(checkout("scripts/install-config").find(flag), std::string::npos) << flag;
  }
  EXPECT_FALSE(namesFn(dialog)) << dialog;

  // The marks the panel draws, by their freedesktop names: each health line's level, the summary's, the roots'.
  ASSERT_FALSE(health->children.empty());
  EXPECT_EQ(health->iconName, "security-high");
  EXPECT_EQ(health->children.front().iconName, "dialog-warning") << health->children.front().label;
  for (const auto& [label, icon] : std::vector<std::pair<std::string, std::string>>{
           {"Gateway · 未配置", "dialog-warning"},
           {"麦克风 · 已允许", "emblem-default"},
           {"精确会话 · 未发现可用 Codex / Claude session", "dialog-warning"},
           {"Personal MCP · 未配置", "list-remove"},
           {"输出 · 自动", "audio-volume-high"},
           {"端到端同步 · 未配置", "folder-remote"},
           {"打开 Gateway 配置…", ""}}) {
    // A health line first ("Personal MCP · 未配置" is also the personalization entry's title, which has no mark).
    const TrayMenuEntry* entry = health->find(label) != nullptr ? health->find(label) : opened->find(label);
    ASSERT_NE(entry, nullptr) << label;
    EXPECT_EQ(entry->iconName, icon) << label;
  }

  // The agent tools publish their sessions; "刷新精确会话" reads them again and the line counts them.
  const fs::path sessions = home_.path() / ".local/state/agent-voice/sessions.json";
  fs::create_directories(sessions.parent_path());
  fs::permissions(sessions.parent_path(), fs::perms::owner_all);
  {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    json::Value list = json::Value::array();
    for (const auto& [source, id] : std::vector<std::pair<std::string, std::string>>{
             {"codex", "019a0000-0000-7000-8000-000000000001"}, {"claude", "019a0000-0000-7000-8000-000000000002"}}) {
      list.push_back(json::Value{{"source", source}, {"session_id", id}, {"cwd", home_.path().string()},
                                 {"project_title", "roridud-demo"}, {"status", "idle"}, {"last_activity", now},
                                 {"pending_request_id", ""}, {"pending_action", ""}});
    }
    std::ofstream(sessions) << json::write(json::Value{{"version", 1}, {"generated_at", now}, {"sessions", list}});
    fs::permissions(sessions, fs::perms::owner_read | fs::perms::owner_write);
  }
  const TrayMenuEntry* refresh = opened->find("刷新精确会话");
  ASSERT_NE(refresh, nullptr);
  ASSERT_TRUE(trayHost_->click(item, menu, refresh->id)) << trayHost_->error();
  const auto counted = trayHost_->awaitLayout(item, menu, [](const TrayMenuEntry& root) {
    return root.find("精确会话 · Codex 1 · Claude 1") != nullptr;
  });
  EXPECT_TRUE(counted && counted->find("精确会话 · Codex 1 · Claude 1") != nullptr)
      << "the refreshed sessions are not counted: " << program_->errorOutput();

  // The output entries: a click commits the mode, and the check mark and the title follow.
  for (const auto& [choice, title] : std::vector<std::pair<std::string, std::string>>{
           {"静音（只关闭语音）", "输出 · 静音"}, {"自动", "输出 · 自动"}}) {
    const auto before = trayHost_->layout(item, menu);
    ASSERT_TRUE(before && before->find(choice) != nullptr) << trayHost_->error();
    ASSERT_TRUE(trayHost_->click(item, menu, before->find(choice)->id)) << trayHost_->error();
    const auto after = trayHost_->awaitLayout(item, menu, [&](const TrayMenuEntry& root) {
      const TrayMenuEntry* entry = root.find(choice);
      return root.find(title) != nullptr && entry != nullptr && entry->toggleState == 1;
    });
    EXPECT_TRUE(after && after->find(title) != nullptr) << "the output section does not show " << title;
  }

  // The announce-all toggle: off by default (only what needs the owner is spoken), on after a click and still on
  // in the program started again, off after another.
  const std::string announceAll = "播报全部后台 agent 进度";
  const auto announcing = [&](const TrayMenuEntry& root, int state) {
    const TrayMenuEntry* toggle = root.find(announceAll);
    return toggle != nullptr && toggle->toggleType == "checkmark" && toggle->toggleState == state;
  };
  ASSERT_TRUE(announcing(*shown, 0));
  const auto toggle = [&](const std::string& trayItem, const std::string& trayMenu, int state) {
    const auto before = trayHost_->layout(trayItem, trayMenu);
    ASSERT_TRUE(before && before->find(announceAll) != nullptr) << trayHost_->error();
    ASSERT_TRUE(trayHost_->click(trayItem, trayMenu, before->find(announceAll)->id)) << trayHost_->error();
    const auto after =
        trayHost_->awaitLayout(trayItem, trayMenu, [&](const TrayMenuEntry& root) { return announcing(root, state); });
    EXPECT_TRUE(after && announcing(*after, state)) << "the toggle does not show " << state;
  };
  ASSERT_NO_FATAL_FAILURE(toggle(item, menu, 1));
  program_->signal(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(testing::processBudget)));
  program_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, roadEnvironment());
  ASSERT_TRUE(program_->waitForLine(RoridudApp::kReadyLine, testing::processBudget)) << program_->errorOutput();
  const auto [again, againMenu] = trayMenu();
  const auto kept = trayHost_->awaitLayout(again, againMenu, [&](const TrayMenuEntry& root) { return announcing(root, 1); });
  EXPECT_TRUE(kept && announcing(*kept, 1)) << "the mode chosen was not kept: " << program_->errorOutput();
  ASSERT_NO_FATAL_FAILURE(toggle(again, againMenu, 0));
}


// A configured key is the one named wherever the user meets it: the tray's rows as a panel reads them over the
// session bus, the permissions dialog as an assistive tool reads it, and the log; "fn" is named nowhere.
TEST_F(ProgramRoadsTest, TheTrayTheDialogsAndTheLogNameTheConfiguredKeyAndNeverFn) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const auto gateway =
      desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  ASSERT_NO_FATAL_FAILURE(
      startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(), R"(,"dictation_key":"F9")"));
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  const auto watched = [](const TrayMenuEntry& root) { return root.find("F9 键监听 · 已允许") != nullptr; };
  const auto shown = trayHost_->awaitLayout(item, menu, watched);
  ASSERT_TRUE(shown && watched(*shown)) << "the key's row never showed: " << programLog();
  const std::string labels = everyLabel(*shown);
  EXPECT_NE(shown->find("按住或轻点 F9 说话 · 写、问、做、聊、记、控走同一回路"), nullptr) << labels;
  EXPECT_FALSE(namesFn(labels)) << labels;
  EXPECT_EQ(labels.find("Ctrl"), std::string::npos) << labels;

  const TrayMenuEntry* permissions = shown->find("权限与 F9 键设置…");
  ASSERT_NE(permissions, nullptr) << labels;
  ASSERT_TRUE(trayHost_->click(item, menu, permissions->id)) << trayHost_->error();
  const std::string dialog = readAndCloseDialog(program_->pid(), "输入监控", "关闭", desktop().display());
  EXPECT_NE(dialog.find("Roridud 权限与 F9 键\n"), std::string::npos) << dialog;
  EXPECT_FALSE(namesFn(dialog)) << dialog;

  const std::string log = programLog();
  EXPECT_NE(log.find("F9 键监听已启动"), std::string::npos) << log;
  EXPECT_FALSE(namesFn(log)) << log;
}

// A screen reader hears what the recent-result and memory entries do, not only their titles: each says it over the
// dbusmenu "accessible-desc" property; an entry with no words of its own is read by its label.
TEST_F(ProgramRoadsTest, TheTraysEntriesTellAScreenReaderWhatTheyDo) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  program_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, roadEnvironment());
  ASSERT_TRUE(program_->waitForLine(RoridudApp::kReadyLine, testing::processBudget)) << program_->errorOutput();
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  const std::vector<std::pair<std::string, std::string>> described{
      {"最近结果 · 暂无", "最近结果"},
      {"当前没有可取回的结果", "最近结果状态：当前没有可取回的结果"},
      {"显示最近结果",
       "显示最近结果。从面板的 Roridud 状态图标打开菜单后选择此项；结果窗口不取键盘焦点，当前输入焦点不变"},
      {"复制最近结果", "复制最近结果。仅在明确选择后复制；执行前再次复验隐私与响应权限"},
      {"待确认记忆操作 · 暂无", "重新打开待确认记忆操作。只重新打开本机已存在的 Memory Card；不会重试 Save"},
      {"退出 Roridud", ""},
  };
  const auto layout = trayHost_->layout(item, menu);
  ASSERT_TRUE(layout) << trayHost_->error();
  for (const auto& [label, description] : described) {
    const TrayMenuEntry* entry = layout->find(label);
    ASSERT_NE(entry, nullptr) << label << " is not in the menu:\n" << everyLabel(*layout);
    EXPECT_EQ(entry->accessibleDescription, description) << label;
  }
}

// Ended by a fault, the program shows why in the next start's health section. The menu's reload reads the
// configuration file again: one past 65,536 bytes is refused with that reason, and the gateway row says it was
// refused; a valid one connects to its gateway, and the status line says its new dictation key waits for a
// restart.
TEST_F(ProgramRoadsTest, TheHealthSectionTellsOfTheLastFaultAndTheReloadReadsTheConfigurationAgain) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const auto startUnconfigured = [&](Environment environment) {
    program_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, environment);
    return program_->waitForLine(RoridudApp::kReadyLine, testing::processBudget);
  };
  ASSERT_TRUE(startUnconfigured(roadEnvironment())) << program_->errorOutput();
  program_->signal(SIGABRT);
  ASSERT_TRUE(program_->waitForExit(testing::processBudget).has_value());
  // Started again where no sound server runs: the microphone row says so, as the log says there is no output.
  Environment silent = roadEnvironment();
  silent["PULSE_SERVER"] = "unix:" + (home_.path() / "no-sound-server").string();
  ASSERT_TRUE(startUnconfigured(silent)) << program_->errorOutput();
  const auto [item, menu] = trayMenu();
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  const auto faultShown = [](const TrayMenuEntry& root) {
    return root.find("上次退出 · 异常（signal:006）") != nullptr && root.find("Gateway · 未配置") != nullptr &&
           root.find("麦克风 · 未找到（声音服务器未运行或没有输入设备）") != nullptr;
  };
  const auto opened = trayHost_->awaitLayout(item, menu, faultShown);
  ASSERT_TRUE(opened && faultShown(*opened)) << "the fault is not shown: " << program_->errorOutput();
  const TrayMenuEntry* reload = opened->find("重新加载 Gateway 配置");
  ASSERT_NE(reload, nullptr);
  const std::int32_t reloadID = reload->id;

  const fs::path file = home_.path() / ".config/roridud/config.json";
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  const std::string valid = R"({"gateway_url":"https://127.0.0.1:)" + std::to_string(gateway->port()) +
                            R"(","token":")" + kGatewayToken + R"(","dictation_key":"F9"})";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << valid << std::string(65'537 - valid.size(), ' ');
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(fs::file_size(file), 65'537u);
  ASSERT_TRUE(trayHost_->click(item, menu, reloadID)) << trayHost_->error();
  const auto says = [&](const std::string& title) {
    const auto shown = trayHost_->awaitLayout(
        item, menu, [&](const TrayMenuEntry& root) { return root.find(title) != nullptr; });
    return shown && shown->find(title) != nullptr;
  };
  // Refused, with the line the configuration check prints for it (the file is there: it is not called missing).
  const std::string refused = "Roridud · 配置被拒绝：" + std::string(describe(AppConfigRefusal::tooLarge));
  EXPECT_TRUE(says(refused)) << "an oversized configuration is not refused: " << program_->errorOutput();
  EXPECT_TRUE(program_->waitForLine("配置被拒绝，听写未启动：" + std::string(describe(AppConfigRefusal::tooLarge)),
                                    testing::processBudget))
      << program_->errorOutput();
  ASSERT_TRUE(trayHost_->aboutToShow(item, menu, 0)) << trayHost_->error();
  EXPECT_TRUE(says("Gateway · 配置被拒绝")) << "the health row does not say the file was refused: "
                                           << program_->errorOutput();

  std::ofstream(file, std::ios::trunc) << valid;
  ASSERT_TRUE(trayHost_->click(item, menu, reloadID)) << trayHost_->error();
  // In force, but the key watch was made for the launch's key.
  EXPECT_TRUE(says("Roridud · 听写键改为 F9 需要重启 Roridud（现在仍是 右 Ctrl）"))
      << "the reload does not say the new key needs a restart: " << program_->errorOutput();
  ASSERT_TRUE(eventually([&] { return count(*gateway, "text", "protocol.hello") >= 1; }))
      << "the reloaded configuration's gateway was never connected: " << program_->errorOutput();
  const auto connected = eventually([&] {
    if (!trayHost_->aboutToShow(item, menu, 0)) return false;
    const auto layout = trayHost_->layout(item, menu);
    return layout && layout->find("Gateway · 已连接") != nullptr;
  }, {.every = std::chrono::milliseconds(200)});
  EXPECT_TRUE(connected) << "the health section does not show the gateway connected: " << program_->errorOutput();
}

// An answer reopened on the result slip from the tray is withdrawn by the next press: nothing of the turn before
// can be pasted from it into what the new dictation is for.
TEST_F(ProgramRoadsTest, ANewPressWithdrawsTheAnswerReopenedOnTheResultSlip) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(),
      gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{kQuestion, answer}}}}));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  const auto [item, menu] = trayMenu();
  const auto editor = startEditor("line");
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  const auto kept = trayHost_->awaitLayout(item, menu, offersAKeptResult);
  ASSERT_TRUE(kept && offersAKeptResult(*kept)) << "the answer was never kept: " << program_->errorOutput();
  const TrayMenuEntry* show = kept->find("显示最近结果");
  ASSERT_NE(show, nullptr);
  ASSERT_TRUE(trayHost_->click(item, menu, show->id)) << trayHost_->error();
  ASSERT_TRUE(eventually(slipOnScreen)) << "the slip never showed: " << program_->errorOutput();

  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}, 2));
  EXPECT_TRUE(eventually([] { return !slipOnScreen(); })) << "the slip of the turn before is still offered";
  tap();
  ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway, 2));
}


// "进入静音模式" said while holding the key: the tray's voice section follows, its preview off.
TEST_F(ProgramRoadsTest, ASpokenModeChangeShowsInTheTraysVoiceSection) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const std::string silence = "进入静音模式";
  const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
  const auto gateway = desktop().startGateway(
      gatewayFiles_.path(), gatewayScenario(transcriptFinal(silence, 0.92), json::Value{{"scripts", {{"*", answer}}}}));
  // A signed catalog, so that the voice section is one whose choice is kept, and its line can speak of the mode.
  const auto signer = catalog_test::TestSigningKey::numbered(3, "catalog-signing-key-3");
  writeSignedCatalog(signer);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, installProgram(signer)));
  const auto [item, menu] = trayMenu();
  const auto before = trayHost_->awaitLayout(item, menu, showsTheVoices);
  ASSERT_TRUE(before && showsTheVoices(*before)) << "the store never opened: " << program_->errorOutput();
  const auto previewOffered = [](const TrayMenuEntry& root) {
    const TrayMenuEntry* preview = root.find("试听当前声音");
    return preview != nullptr && preview->enabled;
  };
  ASSERT_TRUE(previewOffered(*before));

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  const auto after =
      trayHost_->awaitLayout(item, menu, [&](const TrayMenuEntry& root) { return !previewOffered(root); });
  EXPECT_TRUE(after && !previewOffered(*after))
      << "the voice section does not show the new mode: " << program_->errorOutput();
}


// The screen is locked while the key is held and the user speaks: the recording is cut off, and the interruption
// alarm says so on the loudspeaker, though no answer was ever spoken.
TEST_F(ProgramRoadsTest, ALockWhileTheKeyIsHeldSoundsTheInterruptionAlarm) {
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());
  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  ASSERT_NO_FATAL_FAILURE(
      startTurn(*gateway, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }));
  ASSERT_EQ(audibleSamples(heard.samples()), 0U) << "something played before the lock";

  lockSession(true);
  ASSERT_TRUE(program_->waitForLine("隐私/系统边界触发：reason=screenLocked", testing::processBudget))
      << program_->errorOutput();
  // The alarm is a knock of a quarter of a second: at least a tenth of a second of it is loud.
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 2'400; }, {.every = std::chrono::milliseconds(50)}))
      << "no alarm was heard: " << program_->errorOutput();
  key({{XCB_KEY_RELEASE}});
  heard.stop();
  EXPECT_LT(audibleSamples(heard.samples()), 12'000U) << "more than the alarm was heard";
  EXPECT_EQ(count(*gateway, "text", "agent.request"), 0U);
}

// Another agent process of the user drops a request into the queue folder while the program speaks for the user's
// agents: it is heard on the default sink, the status line says an agent is speaking meanwhile, and the request is
// settled as spoken, its file gone and its record kept.
TEST_F(ProgramRoadsTest, ARequestAnotherAgentDroppedIntoTheQueueIsHeardAndSettledSpoken) {
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  // Four seconds of voice: long enough for the tray to be read while it plays.
  const auto speech = desktop().startSpeechDouble(gatewayFiles_.path(), "none", 4);
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92)));
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, speech->host()));
  const auto [item, menu] = trayMenu();
  // The program makes the folder once the voice lease is its own.
  const fs::path folder = home_.path() / ".local/state/agent-voice/roridud-queue";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder); }))
      << "the queue folder was never made: " << program_->errorOutput();
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());

  testing::ChildProgram writer({"/usr/bin/python3", RORIDUD_QUEUE_WRITER, "one", folder.string(), "build-done"},
                               Environment{});
  ASSERT_EQ(writer.waitForExit(testing::processBudget), 0) << writer.errorOutput();

  const auto speaking = trayHost_->awaitLayout(
      item, menu, [](const TrayMenuEntry& root) { return root.find("Roridud · Voice Agent 播报中…") != nullptr; });
  EXPECT_TRUE(speaking && speaking->find("Roridud · Voice Agent 播报中…") != nullptr)
      << "the status line never said an agent is speaking: " << program_->errorOutput();
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 48'000; }, {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard.samples()) << " samples: " << program_->errorOutput();
  heard.stop();

  std::string outcome;
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    if (names != std::vector<std::string>{".delivery-tombstones.v1"}) return false;
    std::ifstream in(folder / ".delivery-tombstones.v1");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      const json::Value records = json::parse(text)["records"];
      outcome = records.size() == 1 && records[0].value("eventID", "") == "build-done"
                    ? records[0].value("outcome", "")
                    : "";
    } catch (const std::exception&) {
      outcome.clear();
    }
    return outcome == "spoken";
  })) << "the request was not settled as spoken (" << outcome << "): " << program_->errorOutput();
}

}  // namespace
}  // namespace roridud::e2e
