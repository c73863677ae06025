// The whole road of one delegated request, with real parts: another process writes it into the queue folder of a
// temporary home, inotify wakes the monitor, the request is claimed, sealed and planned, the speech coordinator
// renders it through the text-to-speech double over loopback TLS and plays it into a PulseAudio null sink, and
// the player's proof settles the board and the claim as spoken.
#include <gtest/gtest.h>

#include <thread>

#include "AgentEventSpeechPort.hpp"
#include "AgentVoiceTestSupport.hpp"
#include "agentvoice/AgentEventSpeech.hpp"
#include "platform/linux/files/InotifyDirectoryChangeWatching.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "speechout/RealSpeechOutput.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

TEST(DelegatedSpeechSpokenTest, ARequestFromAnotherProcessIsHeardThroughTheNullSinkAndSettledSpoken) {
  if (testing::sinkDaemon().server().empty()) {
    RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << testing::sinkDaemon().log());
  }
  testing::TemporaryHome home;
  const auto folder = home.path() / ".local/state/agent-voice/roridud-queue";
  std::filesystem::create_directories(folder);
  testing::RealSpeech rig("chirp", 1, {}, "en");
  auto& main = rig.main;
  InMemoryPreferences preferences;
  InotifyDirectoryChangeWatching watching;
  std::unique_ptr<testing::RealAgentEventSpeech> agent;
  std::unique_ptr<AgentVoiceEventMonitor> monitor;
  std::vector<SpeechCoordinatorOutcome> outcomes;  // on main
  main.sync([&] {
    agent = std::make_unique<testing::RealAgentEventSpeech>(*rig.coordinator, rig.languages, preferences);
    rig.coordinator->onOutcome = [&](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
      outcomes.push_back(outcome);
      agent->speech.speechOutcome(announcement.correlationID, outcome);
    };
    monitor = std::make_unique<AgentVoiceEventMonitor>(
        folder, 10, nullptr,
        [&](const std::string& id, DelegatedDeliveryResolution resolution) { agent->speech.delegatedSettlement(id, resolution); },
        [&](const DelegatedSpeech& request) { agent->speech.enqueueDelegatedSpeech(request); },
        AgentVoiceEventMonitor::Dependencies{main, SystemClock::shared(), &watching});
    agent->speech.setMonitor(monitor.get());
    monitor->start();
  });

  testing::TemporaryDirectory outside;
  const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_QUEUE_WRITER + " hostile '" +
                              folder.string() + "' '" + outside.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settled = main.sync([&] { return !outcomes.empty() && !monitor->activeClaim(); });
  }
  main.sync([&] {
    ASSERT_TRUE(settled) << ::testing::PrintToString(rig.ledger.calls);
    EXPECT_EQ(outcomes, std::vector<SpeechCoordinatorOutcome>{SpeechCoordinatorOutcome::spoken});
    EXPECT_EQ(agent->board.board().at("good").delivery, AnnouncementTriage::DeliveryDisposition::spoken);
    // Only the good request is settled. A refused file read while its writer was still filling it in place may
    // leave a record without an outcome (its claim was put back when the content changed under it), which the
    // store prunes once the event's life is over.
    std::vector<std::pair<std::string, DelegatedDeliveryResolution>> settledRecords;
    for (const DelegatedDeliveryRecord& record : monitor->deliveryRecords()) {
      if (record.outcome) settledRecords.emplace_back(record.eventID, *record.outcome);
    }
    EXPECT_EQ(settledRecords, (std::vector<std::pair<std::string, DelegatedDeliveryResolution>>{
                                  {"good", DelegatedDeliveryResolution::spoken}}));
    const auto& calls = rig.ledger.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "spoken delivery-good"), calls.end())
        << ::testing::PrintToString(calls);
  });
  // The settlement's poll cleared the refused files that sorted after the good one; only the store is left.
  EXPECT_EQ(testing::folderNames(folder), std::vector<std::string>{".delivery-tombstones.v1"});
  main.sync([&] {
    monitor.reset();
    agent.reset();
    rig.coordinator.reset();  // its outcome callback reaches `outcomes`, which goes before the rig
  });
}

}  // namespace
}  // namespace roridud
