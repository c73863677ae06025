#pragma once

// What the program's bounded recording shows from outside: the gateway whose agent answers a request to record
// with a recording's start, the privacy pill as an assistive tool reads it, and the sealed segment files in the
// program's data folder as their clear headers describe them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ProgramRoad.hpp"

namespace roridud::e2e {

inline const std::string kRecordRequest = "把接下来的会议录下来";

// The pill of a recording capturing with the microphone on.
inline constexpr const char* kRecordingMicrophoneOn =
    "Recording. Recording. Microphone on. Local recording is encrypted. Gateway STT is off. Analysis upload is off.";

// The pill of a paused recording: the microphone off, and no word of an ending.
inline constexpr const char* kRecordingPaused =
    "Recording. Paused. Microphone off. Local recording is encrypted. Gateway STT is off. Analysis upload is off.";

// A gateway's scenario whose agent answers the request to record with a recording's start, over `connections`
// streams served as they come.
inline json::Value recordingScenario(std::size_t connections = 1) {
  const json::Value record{{"kind", "record"}, {"action", "start"}};
  json::Value scenario =
      gatewayScenario(transcriptFinal(kRecordRequest, 0.93), json::Value{{"scripts", {{kRecordRequest, record}}}});
  const json::Value stream = scenario["connections"][0];
  for (std::size_t more = 1; more < connections; ++more) scenario["connections"].push_back(stream);
  scenario["concurrent"] = true;
  return scenario;
}

inline fs::path segmentFolder(const fs::path& home) { return home / ".local/share/roridud/BoundedRecordings"; }

// One sealed segment file as its clear header describes it.
struct SealedSegment {
  fs::path file;
  std::string bytes;
  std::string sessionID;
  std::uint32_t ordinal = 0;
  std::size_t pcmBytes = 0;
};

// The sealed segments of the program whose home is `home`, in the order of their session and ordinal; a file not
// (yet) whole is left out.
inline std::vector<SealedSegment> sealedSegments(const fs::path& home) {
  std::vector<SealedSegment> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(segmentFolder(home), error)) {
    if (entry.path().extension() != ".vlmrec") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    SealedSegment segment;
    segment.file = entry.path();
    segment.bytes.assign(std::istreambuf_iterator<char>(in), {});
    const std::string& bytes = segment.bytes;
    if (bytes.size() < 12 || bytes.compare(0, 8, "VLMREC01") != 0) continue;
    const std::size_t length = (std::size_t{static_cast<std::uint8_t>(bytes[8])} << 24U) |
                               (std::size_t{static_cast<std::uint8_t>(bytes[9])} << 16U) |
                               (std::size_t{static_cast<std::uint8_t>(bytes[10])} << 8U) |
                               std::size_t{static_cast<std::uint8_t>(bytes[11])};
    if (bytes.size() < 12 + length) continue;
    const json::Value header = json::parse(bytes.substr(12, length));
    segment.sessionID = header.value("sessionID", "");
    segment.ordinal = header.value("ordinal", std::uint32_t{0});
    segment.pcmBytes = header.value("plaintextByteCount", std::size_t{0});
    found.push_back(std::move(segment));
  }
  std::ranges::sort(found, [](const SealedSegment& a, const SealedSegment& b) {
    return std::tie(a.sessionID, a.ordinal) < std::tie(b.sessionID, b.ordinal);
  });
  return found;
}

// The program on the shared desktop as the bounded recording's roads drive it.
class BoundedRecordingRoadTest : public ProgramRoadsTest {
 protected:
  // A gateway whose agent answers the request to record with a recording's start, over `connections` streams.
  std::unique_ptr<fixtures::FakeGatewayProcess> recordingGateway(std::size_t connections = 1) {
    return desktop().startGateway(gatewayFiles_.path(), recordingScenario(connections));
  }

  // The request to record said with the key held (the `turn`th turn), and the recording it starts shown on the
  // pill as recording with the microphone on.
  void askToRecord(const fixtures::FakeGatewayProcess& gateway, std::size_t turn = 1) {
    ASSERT_NO_FATAL_FAILURE(
        startTurn(gateway, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }, turn));
    key({{XCB_KEY_RELEASE, 500}});
    ASSERT_NO_FATAL_FAILURE(awaitCommit(gateway, turn));
    ASSERT_TRUE(awaitPill(kRecordingMicrophoneOn)) << "the pill never showed the recording\n" << programLog();
  }

  // Whether the pill says `value` (its accessible description) within the budget; what it said last when not.
  ::testing::AssertionResult awaitPill(const std::string& value) {
    std::string said;
    if (eventually([&] { return (said = pillSays(program_->pid())) == value; },
                   {.every = std::chrono::milliseconds(100)})) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the pill says \"" << said << "\"";
  }

  // Whether the pill's stop button is offered under the name `name`, enabled, as an assistive tool finds it.
  bool stopOffered(const std::string& name) {
    return eventually([&] {
      bool found = false;
      (void)testing::atspiFindInApplication(program_->pid(), [&](AtspiAccessible* node) {
        if (testing::atspiText(atspi_accessible_get_name(node, nullptr)) != name) return false;
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        found = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
        if (states != nullptr) g_object_unref(states);
        return found;
      });
      return found;
    }, {.every = std::chrono::milliseconds(100)});
  }

  [[nodiscard]] std::vector<SealedSegment> sealedSegments() const { return e2e::sealedSegments(home_.path()); }

  // Until `count` segments are sealed, within `bound`.
  bool awaitSealed(std::size_t count, std::chrono::seconds bound = testing::processBudget) {
    for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
      if (sealedSegments().size() >= count) return true;
    }
    return sealedSegments().size() >= count;
  }

  // What the program must never have said on this road.
  void expectNoFailure() {
    const std::string log = programLog();
    for (const char* never : {"有界录音 fail-closed", "有界录音采集终态", "录音权限代际异常", "有界录音加密存储不可用"}) {
      EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
    }
  }

  // The temporaries a killed or cut-off write leaves in the segment folder.
  [[nodiscard]] std::vector<fs::path> temporaries() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(segmentFolder(home_.path()), error)) {
      if (entry.path().extension() != ".vlmrec") found.push_back(entry.path());
    }
    return found;
  }
};

}  // namespace roridud::e2e
