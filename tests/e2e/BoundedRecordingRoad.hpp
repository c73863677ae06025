#pragma once

// What the program's bounded recording shows from outside: the gateway whose agent answers a request to record
// with a recording's start, the privacy pill as an assistive tool reads it, and the sealed segment files in the
// program's data folder as their clear headers describe them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "ProgramRoad.hpp"

namespace roridud::e2e {

inline const std::string kRecordRequest = "把接下来的会议录下来";

// The pill of a recording capturing with the microphone on.
inline constexpr const char* kRecordingMicrophoneOn =
    "Recording. Recording. Microphone on. Local recording is encrypted. Gateway STT is off. Analysis upload is off.";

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

}  // namespace roridud::e2e
