#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Bytes.hpp"
#include "base/SymmetricKey.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"

namespace roridud::testing {

// A key provider that hands out fixed key material and counts how often it was asked.
class FixedStoreKey final : public LocalStoreKeyProviding {
 public:
  explicit FixedStoreKey(Bytes material = Bytes(32, 0x42)) : material_(std::move(material)) {}
  crypto::SymmetricKey loadOrCreateKey() override {
    ++calls;
    return crypto::SymmetricKey::fromBytes(material_);
  }
  int calls = 0;

 private:
  Bytes material_;
};

inline BoundedSessionArbiter::RecordingSegment recordingSegment(std::string session = "s", std::string segment = "g",
                                                                 std::uint32_t ordinal = 3,
                                                                 std::uint64_t generation = 7) {
  return {BoundedSessionArbiter::SessionID{std::move(session)}, BoundedSessionArbiter::SegmentID{std::move(segment)},
          ordinal, generation};
}

inline BoundedRecordingSegmentPersistenceRequest persistenceRequest(
    const BoundedSessionArbiter::RecordingSegment& segment) {
  return {Uuid::random(), segment.authorityGeneration, segment};
}

// Audio-like bytes that differ everywhere, so a window of them found on disk can only be the PCM in the clear.
inline Bytes distinctPCM(std::size_t size, std::uint64_t seed) {
  Bytes pcm(size);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& byte : pcm) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return pcm;
}

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void overwriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The store failure `body` throws, as its case name, or "none".
inline std::string storeFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const BoundedRecordingEncryptedSegmentStoreFailure& failure) {
    return std::string(describe(failure.code())).substr(sizeof "BoundedRecordingEncryptedSegmentStoreError");
  }
  return "none";
}

// True when a file under `folder` holds a 64-byte window of any of `pcms`, taken at each frame start and in the
// middle. Only files last written at or after `since` are read, each once: audio made after a moment can only be
// in a file written after it.
inline bool folderHoldsClearPCM(const std::filesystem::path& folder, const std::vector<ByteView>& pcms,
                                std::filesystem::file_time_type since = std::filesystem::file_time_type::min()) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(entry.path(), error);
    if (!error && written < since) continue;
    const std::string contents = fileBytes(entry.path());
    for (const ByteView pcm : pcms) {
      for (std::size_t at = 0; at + 64 <= pcm.size(); at += 524'288) {
        if (contents.find(toString(pcm.subspan(at, 64))) != std::string::npos) return true;
      }
    }
  }
  return false;
}
inline bool folderHoldsClearPCM(const std::filesystem::path& folder, ByteView pcm) {
  return folderHoldsClearPCM(folder, std::vector<ByteView>{pcm});
}

}  // namespace roridud::testing
