// Another process writes into the queue while the monitor watches it with inotify: hostile files are refused
// without being followed, and a writer reusing a name while claims are put back loses nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "AgentVoiceTestSupport.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/files/InotifyDirectoryChangeWatching.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The queue folder in a temporary home, watched by a monitor that runs on a thread of its own.
struct WatchedQueue {
  WatchedQueue() {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside);
    main.sync([&] {
      monitor = std::make_unique<AgentVoiceEventMonitor>(
          folder, 10, nullptr,
          [this](const std::string& id, DelegatedDeliveryResolution) { settled.push_back(id); },
          [this](const DelegatedSpeech& speech) { handedOff.push_back(speech.id); },
          AgentVoiceEventMonitor::Dependencies{main, SystemClock::shared(), &watching});
      monitor->start();
    });
  }
  ~WatchedQueue() {
    main.sync([&] { monitor.reset(); });
  }
  int write(const std::string& mode, const std::string& argument) const {
    const std::string command = std::string("/usr/bin/python3 ") + RORIDUD_QUEUE_WRITER + " " + mode + " '" +
                                folder.string() + "' '" + argument + "'";
    return std::system(command.c_str());
  }
  // Runs `step` on the monitor's thread until it answers true, within the process budget.
  bool until(const std::function<bool()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (std::chrono::steady_clock::now() < deadline) {
      if (main.sync(step)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  testing::TemporaryHome home;
  std::filesystem::path folder = home.path() / ".local/state/agent-voice/roridud-queue";
  std::filesystem::path outside = home.path() / "elsewhere";
  InotifyDirectoryChangeWatching watching;
  SerialQueue main{"agent-voice-main"};
  std::unique_ptr<AgentVoiceEventMonitor> monitor;
  std::vector<std::string> handedOff;  // on main
  std::vector<std::string> settled;    // on main
};

TEST(DelegatedSpeechWriterTest, HostileFilesFromAnotherProcessAreRefusedAndNothingOutsideIsTouched) {
  WatchedQueue queue;
  ASSERT_TRUE(queue.main.sync([&] { return queue.monitor->watching(); }));
  ASSERT_EQ(queue.write("hostile", queue.outside.string()), 0);
  // The good request is handed off; what sorts after it waits until it is settled, then goes too.
  ASSERT_TRUE(queue.until([&] {
    if (!queue.monitor->activeClaim()) return false;
    queue.monitor->settleClaim(*queue.monitor->activeClaim(), DelegatedDeliveryResolution::spoken);
    return true;
  }));
  ASSERT_TRUE(queue.until([&] {
    return testing::folderNames(queue.folder) == std::vector<std::string>{".delivery-tombstones.v1"};
  })) << ::testing::PrintToString(testing::folderNames(queue.folder));
  queue.main.sync([&] {
    EXPECT_EQ(queue.handedOff, std::vector<std::string>{"good"});
    EXPECT_EQ(queue.settled, std::vector<std::string>{"good"});  // refused files are deleted without a report
  });
  // The link's target and the other name of the hard link are where the writer left them, unread and unchanged.
  EXPECT_NE(contents(queue.outside / "target.json").find("\"linked\""), std::string::npos);
  EXPECT_NE(contents(queue.outside / "hard-target.json").find("\"hard\""), std::string::npos);
}

TEST(DelegatedSpeechWriterTest, AWriterReusingANameWhileClaimsArePutBackLosesNoRequest) {
  WatchedQueue queue;
  constexpr int kRequests = 100;
  std::thread writer([&] { EXPECT_EQ(queue.write("race", std::to_string(kRequests)), 0); });
  // Each request is put back once (racing the writer's next link of "a.json"), then settled when seen again.
  std::set<std::string> returned;
  std::multiset<std::string> spoken;
  const bool allHeard = queue.until([&] {
    if (const auto& claim = queue.monitor->activeClaim()) {
      if (returned.insert(claim->event.id).second) {
        queue.monitor->cancelCurrent(false);
        queue.monitor->resume();
      } else {
        spoken.insert(claim->event.id);
        queue.monitor->settleClaim(*claim, DelegatedDeliveryResolution::spoken);
      }
    } else {
      queue.monitor->poll();
    }
    return spoken.size() == static_cast<std::size_t>(kRequests);
  });
  writer.join();
  ASSERT_TRUE(allHeard) << spoken.size() << " of " << kRequests;
  for (int index = 0; index < kRequests; ++index) EXPECT_EQ(spoken.count("r" + std::to_string(index)), 1u) << index;
  EXPECT_EQ(testing::folderNames(queue.folder), std::vector<std::string>{".delivery-tombstones.v1"});
}

}  // namespace
}  // namespace roridud
