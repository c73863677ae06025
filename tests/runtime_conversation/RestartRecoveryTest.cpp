// A process killed while its runs report leaves a store that the next process settles: what may have been heard
// is never replayed, pending interactions lapse with a spoken notice, unfinished runs become ambiguous.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <string>

#include "ConversationHarness.hpp"
#include "support/KilledChild.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SpeechDeliveryLedger.hpp"
#include "foundation/StoredAgentEvent.hpp"

namespace roridud::conversation_test {

using testing::reportToParent;
using testing::startReportingChild;

namespace {

// Carries the path of the shared home from the parent test to its child. Both sides use this
// constant, so the child opens the store that the parent later recovers.
constexpr const char* recoveryHomeVariable = "RORIDUD_CONVERSATION_RECOVERY_HOME";
// The prompt's language decides the language of the recovery sentences: the parent expects this
// run's notice and outcome in "ko", while the run with the English prompt gets "en".
const std::string koreanPrompt = "빌드를 고쳐 주세요";

// The voice report of a completed run, once its output says it is committed.
SpeechDeliveryRecord completedReport(ConversationWorld& world, const std::string& session) {
  // Every caller names its own session, which gives each report a separate run and a separate
  // event id, such as "done-playing". The wait is needed because the output appears some time
  // after the event is handed to the sink.
  const auto run = world.acceptedRun(session);
  run->sink(world.event(*run, AgentEventKind::completed, "done-" + session, "All tests pass."));
  EXPECT_TRUE(eventually([&] { return !world.outputsOf(run->request.runID, RuntimeOutputKind::completed).empty(); }));
  const RuntimeOutput output = world.outputsOf(run->request.runID, RuntimeOutputKind::completed).front();
  return world.store.load<SpeechDeliveryRecord>(output.speechDeliveryID->rawValue(), world.owner);
}

// Runs only as the child of the test below: leaves runs in every unfinished shape, reports their ids, then keeps
// one run reporting progress until it is killed.
TEST(ConversationRestartRecovery, DISABLED_ChildReportsUntilKilled) {
  const char* home = std::getenv(recoveryHomeVariable);
  // The variable is set only when the parent starts this test. Run by hand without it, the test
  // stops here before it opens a store.
  ASSERT_NE(home, nullptr);
  ConversationWorld world(home);
  SpeechDeliveryLedger ledger(world.store);

  const auto questioned = world.acceptedRun("asks", "Fix the build");
  questioned->sink(world.interaction(*questioned, AgentEventKind::question, "ask-question"));
  const auto korean = world.acceptedRun("korean", koreanPrompt);
  korean->sink(world.interaction(*korean, AgentEventKind::approval, "ask-approval"));
  // A question and an approval both put their run into waitingApproval. Waiting for that state
  // makes sure both requests were taken in before the parent may kill this process.
  for (const auto& run : {questioned, korean}) {
    ASSERT_TRUE(eventually([&] {
      return world.runtime->supervisorForTesting()->snapshot(run->request.runID)->state ==
             AgentRunLifecycleState::waitingApproval;
    }));
  }

  // The attempt is left open after its first sample: audio was heard and no end was recorded, so
  // recovery has to defer this report.
  const SpeechDeliveryRecord playing = completedReport(world, "playing");
  (void)ledger.beginAttempt(playing.id, world.owner, "a1", std::nullopt, Date{3000});
  (void)ledger.markPlaybackStarted(playing.id, world.owner, "a1", "speaker", Date{3001});
  (void)ledger.markFirstPlayedSample(playing.id, world.owner, "a1", 1, Date{3002});
  // Heard in part, then failed and being rendered again.
  const SpeechDeliveryRecord retried = completedReport(world, "retried");
  (void)ledger.beginAttempt(retried.id, world.owner, "b1", std::nullopt, Date{3000});
  (void)ledger.markPlaybackStarted(retried.id, world.owner, "b1", "speaker", Date{3001});
  (void)ledger.markFirstPlayedSample(retried.id, world.owner, "b1", 1, Date{3002});
  (void)ledger.failAttempt(retried.id, world.owner, "b1", "route-lost", Date{3003});
  (void)ledger.beginAttempt(retried.id, world.owner, "b2", std::nullopt, Date{3004});
  // No attempt is begun for this one, so nothing can have been heard and recovery may offer it
  // again.
  const SpeechDeliveryRecord unheard = completedReport(world, "unheard");

  const auto busy = world.acceptedRun("busy");
  // The order of these three lines matters: the parent takes the second "run" value for the Korean
  // run. The words "deferred" and "offered" name the outcome the parent will demand for each
  // report.
  reportToParent("run " + questioned->request.runID.rawValue());
  reportToParent("run " + korean->request.runID.rawValue());
  reportToParent("run " + busy->request.runID.rawValue());
  reportToParent("deferred " + playing.id.rawValue());
  reportToParent("deferred " + retried.id.rawValue());
  reportToParent("offered " + unheard.id.rawValue());
  reportToParent("ready");
  // The loop has no exit, so the kill lands while events are still being written. Progress is told
  // at index 0, 50 and 100, which means the parent's third "progress" arrives after at least 101
  // events went into the sink.
  for (int index = 0;; ++index) {
    busy->sink(world.event(*busy, AgentEventKind::progress, "p-" + std::to_string(index), "Step " + std::to_string(index)));
    if (index % 50 == 0) reportToParent("progress");
  }
}

// Values are filed under the first word of their line and keep the order in which the child sent
// them.
struct ChildLines {
  std::map<std::string, std::vector<std::string>> values;
  bool timedOut = false;
};

// Reads the child's lines until it reported a few progress steps after "ready", then kills it.
ChildLines readThenKill(pid_t child, int readEnd) {
  ChildLines lines;
  // A read may end in the middle of a line. The rest waits here for the next read: from "run
  // a\nru" the line "run a" is filed and "ru" stays.
  std::string pending;
  int progress = 0;
  bool killed = false;
  for (;;) {
    pollfd descriptor{readEnd, POLLIN, 0};
    // Waits at most 120 seconds for each piece of output. Silence or a poll error marks the result
    // as timed out and kills the child, so the parent's waitpid cannot hang on it.
    if (::poll(&descriptor, 1, 120'000) <= 0) {
      lines.timedOut = true;
      ::kill(child, SIGKILL);
      return lines;
    }
    char buffer[4096];
    const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
    // The normal way out: the pipe reports its end once the child is dead and no write end is
    // open. Lines sent before the kill are still read up to that point.
    if (count <= 0) return lines;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const std::size_t space = line.find(' ');
      // Splits at the first space only: "run X" files X under "run". Words without a space,
      // "ready" and "progress", are not filed.
      if (space != std::string::npos) lines.values[line.substr(0, space)].push_back(line.substr(space + 1));
      if (line == "progress") ++progress;
    }
    // The loop goes on after the kill to drain the pipe, and the flag keeps it from sending the
    // signal again on every later read.
    if (!killed && progress >= 3) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
}

TEST(ConversationRestartRecovery, AStoreLeftByAKilledProcessIsSettledByEveryRule) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the child's death is the point here, not its threads; runs in the other builds";
#endif
  testing::TemporaryDirectory home;
  testing::ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  int pipeEnds[2];
  // O_CLOEXEC closes these ends in any program started by exec that is not meant to have them. A
  // stray copy of the write end would hold back the end of file that the reader waits for.
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const pid_t child = startReportingChild("ConversationRestartRecovery.DISABLED_ChildReportsUntilKilled",
                                          recoveryHomeVariable, home.path().string(), pipeEnds[1]);
  ASSERT_GE(child, 0);
  ::close(pipeEnds[1]);
  // The parent's own write end has to be closed before this call. While it stayed open, the read
  // would never report the end of the pipe, even with the child dead.
  const ChildLines lines = readThenKill(child, pipeEnds[0]);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked before the exit status, since the timeout path also ends the child with SIGKILL and
  // the status alone could not tell the two apart.
  ASSERT_FALSE(lines.timedOut);
  // A child that failed one of its own assertions would exit by itself. Death by SIGKILL shows
  // that it was still in its reporting loop.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;
  ASSERT_EQ(lines.values.at("run").size(), 3u);

  // The child has been reaped by now, so no other process is writing to this store when recovery
  // opens it.
  ConversationWorld world(home.path());
  const std::vector<RuntimeOutput> outputs = world.runtime->recover();
  const auto outputWithID = [&](const std::string& id) -> std::optional<RuntimeOutput> {
    for (const RuntimeOutput& output : outputs) {
      if (output.id == id) return output;
    }
    return std::nullopt;
  };

  // Voice reports: a report whose first sample played may have been heard, whatever came after.
  for (const std::string& id : lines.values.at("deferred")) {
    SCOPED_TRACE(id);
    // The "retried" report has a second attempt without a played sample. The sample of its first,
    // failed attempt is enough to have it deferred.
    EXPECT_EQ(world.store.load<SpeechDeliveryRecord>(id, world.owner).state, SpeechDeliveryState::deferred);
    const auto notice = outputWithID("recovery-speech:" + id);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, RuntimeOutputKind::deliveryUncertain);
    EXPECT_FALSE(notice->shouldSpeak);
    EXPECT_EQ(notice->text,
              "A previous voice report may already have played. It was deferred to prevent duplicate audio.");
  }
  const std::string unheard = lines.values.at("offered").front();
  const auto offered = outputWithID("recovery-speech:" + unheard);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->kind, RuntimeOutputKind::completed);
  EXPECT_TRUE(offered->shouldSpeak && offered->isRecovery);
  EXPECT_EQ(offered->text, world.store.load<SpeechDeliveryRecord>(unheard, world.owner).text);

  // Interactions lapse with a notice (the composer may shorten a long sentence) in the prompt's language that carries no authority.
  std::map<ProviderInteractionKind, RuntimeOutput> notices;
  // Notices do not name their interaction kind, so it is derived from the output kind. The child
  // left one question and one approval, hence a size of 2 means that each has its notice.
  for (const RuntimeOutput& output : outputs) {
    if (output.id.starts_with("recovery-interaction:")) notices.emplace(output.kind == RuntimeOutputKind::question
                                                                            ? ProviderInteractionKind::question
                                                                            : ProviderInteractionKind::approval,
                                                                        output);
  }
  ASSERT_EQ(notices.size(), 2u);
  for (const PendingInteractionRecord& interaction : world.all<PendingInteractionRecord>()) {
    EXPECT_EQ(interaction.state, ProviderInteractionState::expired);
  }
  EXPECT_FALSE(notices.at(ProviderInteractionKind::question).interactionAuthority);
  // Only the first 60 characters are compared, because the end of a long sentence may have been
  // cut from the notice.
  EXPECT_NE(notices.at(ProviderInteractionKind::question)
                .text.find(ConversationRuntime::recoveryRestartDetail(SpeechKind::question, "en").substr(0, 60)),
            std::string::npos);
  EXPECT_NE(notices.at(ProviderInteractionKind::approval)
                .text.find(ConversationRuntime::recoveryRestartDetail(SpeechKind::approval, "ko")),
            std::string::npos);

  // Unfinished runs, the one killed mid-progress included, are ambiguous with a terminal event of their own.
  for (const std::string& runID : lines.values.at("run")) {
    SCOPED_TRACE(runID);
    EXPECT_EQ(world.store.load<AgentRunRecord>(runID, world.owner).state, "ambiguous");
    std::optional<RuntimeOutput> settled;
    for (const RuntimeOutput& output : outputs) {
      if (output.runID.rawValue() == runID && output.kind == RuntimeOutputKind::ambiguous) settled = output;
    }
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->shouldSpeak && settled->isRecovery);
    ASSERT_TRUE(settled->speechDeliveryID);
    // The spoken record and the shown output must carry the same words, otherwise the user would
    // hear something other than what is on screen.
    EXPECT_EQ(world.store.load<SpeechDeliveryRecord>(settled->speechDeliveryID->rawValue(), world.owner).text,
              settled->text);
  }
  bool koreanOutcome = false;
  for (const RuntimeOutput& output : outputs) {
    if (output.kind == RuntimeOutputKind::ambiguous &&
        output.text.find(ConversationRuntime::recoveryRestartDetail(SpeechKind::failed, "ko")) != std::string::npos) {
      // Index 1 is the Korean run, as the child reported it second. The outcome sentence in "ko"
      // must belong to that run and not to the two with other prompts.
      koreanOutcome = output.runID.rawValue() == lines.values.at("run")[1];
    }
  }
  EXPECT_TRUE(koreanOutcome);
  // Reports first, then interaction notices, then runs.
  EXPECT_TRUE(outputs.front().id.starts_with("recovery-speech:"));
  EXPECT_EQ(outputs.back().kind, RuntimeOutputKind::ambiguous);

  // A second recovery finds nothing unfinished and offers again only the reports nobody has heard.
  for (const RuntimeOutput& output : world.runtime->recover()) {
    // Runs already ambiguous and interactions already expired give no output again. Demanding
    // shouldSpeak also rules out the notices of deferred reports, which were silent the first
    // time.
    EXPECT_TRUE(output.id.starts_with("recovery-speech:")) << output.id;
    EXPECT_TRUE(output.shouldSpeak);
  }
}

TEST(ConversationRestartRecovery, RestartSentencesExistInFiveLanguagesOnly) {
  for (const char* language : {"en", "zh-Hans", "zh-Hant", "ja", "ko"}) {
    SCOPED_TRACE(language);
    // Questions and approvals have sentences of their own, while completed and failed share one:
    // after a restart the outcome is unknown either way.
    const std::string question = ConversationRuntime::recoveryRestartDetail(SpeechKind::question, language);
    const std::string approval = ConversationRuntime::recoveryRestartDetail(SpeechKind::approval, language);
    const std::string outcome = ConversationRuntime::recoveryRestartDetail(SpeechKind::completed, language);
    EXPECT_FALSE(question.empty() || approval.empty() || outcome.empty());
    EXPECT_NE(question, approval);
    EXPECT_EQ(outcome, ConversationRuntime::recoveryRestartDetail(SpeechKind::failed, language));
  }
  EXPECT_EQ(ConversationRuntime::recoveryRestartDetail(SpeechKind::failed, "en"),
            "The exact outcome was not durably known before restart. Retry safely in the original session.");
  EXPECT_EQ(ConversationRuntime::recoveryRestartDetail(SpeechKind::question, "de"), "");
  // The language tag is taken as given: a bare "zh" is matched to neither of the two Chinese
  // scripts.
  EXPECT_EQ(ConversationRuntime::recoveryRestartDetail(SpeechKind::question, "zh"), "");
}

// A project title of megabytes (the sessions document allows 4 MiB) neither strands a committed run nor stops a
// later recovery: the run is dispatched, shown with a bounded title, and settled by recovery like any other.
TEST(ConversationRestartRecovery, AHugeProjectTitleNeitherStrandsTheRunNorStopsRecovery) {
  testing::TemporaryDirectory home;
  ConversationWorld world(home.path());
  AgentSession session = world.session("thread-huge");
  // About 1.3 million characters: one ordinary word, a link with a million letters and a second
  // long word. Of all this only "Kitchen" may remain in the recovered output.
  session.projectTitle = "Kitchen https://example.com/" + std::string(1'000'000, 'a') + " " + std::string(300'000, 'b');
  const SessionBinding binding = world.runtime->ingestRegistry({session}).front();
  Outcome<RuntimeDispatchReceipt> receipt = world.dispatch(binding);
  ASSERT_FALSE(receipt.hasError());
  const AgentRunID runID = std::move(receipt).value().runID;
  // The provider receives the run but never accepts it, so the run is still unfinished when
  // recovery is called on the same live runtime.
  ASSERT_TRUE(eventually([&] { return world.codex->dispatchCount() == 1; }));
  std::vector<RuntimeOutput> recovered;
  ASSERT_NO_THROW(recovered = world.runtime->recover());
  EXPECT_EQ(world.store.load<AgentRunRecord>(runID.rawValue(), world.owner).state, "ambiguous");
  // Without this flag the loop would pass unnoticed if recovery gave no output for the run.
  bool settled = false;
  for (const RuntimeOutput& output : recovered) {
    if (output.runID != runID || output.kind != RuntimeOutputKind::ambiguous) continue;
    settled = true;
    EXPECT_EQ(output.projectTitle, "Kitchen");
  }
  EXPECT_TRUE(settled);
}

}  // namespace
}  // namespace roridud::conversation_test
