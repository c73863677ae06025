#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "audio/LocalVoiceActivityDetector.hpp"
#include "base/SymmetricKey.hpp"
#include "bounded/core/BoundedSessionRecords.hpp"
#include "bounded/runtime/BoundedSessionRuntimeValues.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "qa/BoundedSessionResourceQACaptureHost.hpp"

namespace roridud {

class BoundedRecordingEncryptedSegmentStore;
class BoundedSessionProductionRuntime;
class BoundedSessionResourceQACampaign;
class Clock;

// What only the resource campaign's own load can hand out. The workload's segment key is derived from the
// manifest that lies beside the ciphertext, which is sound only because the audio is synthetic: whoever holds the
// campaign directory may read it. So the key provider, and the driver that owns it, take this pass, which nothing
// but `BoundedSessionResourceQACampaign` can make, and only once the environment chose the resource mode and its
// manifest passed every rule. It cannot be copied or moved, so none escapes that construction.
class BoundedSessionResourceQAModePass {
 public:
  BoundedSessionResourceQAModePass(const BoundedSessionResourceQAModePass&) = delete;
  BoundedSessionResourceQAModePass& operator=(const BoundedSessionResourceQAModePass&) = delete;

 private:
  friend class BoundedSessionResourceQACampaign;
  BoundedSessionResourceQAModePass() = default;
};

// The 32-byte key material of the resource campaign's encrypted segments, made at run time from the campaign's
// inputs; never stored, logged or written. Its load never fails.
// Threading: immutable once made; any thread.
class BoundedSessionResourceQAKeyProvider final : public LocalStoreKeyProviding {
 public:
  BoundedSessionResourceQAKeyProvider(const BoundedSessionResourceQAModePass& pass, std::string_view campaignID,
                                      std::string_view sourceNonceSHA256, std::string_view appBinarySHA256);
  BoundedSessionResourceQAKeyProvider(const BoundedSessionResourceQAKeyProvider&) = delete;
  BoundedSessionResourceQAKeyProvider& operator=(const BoundedSessionResourceQAKeyProvider&) = delete;
  [[nodiscard]] crypto::SymmetricKey loadOrCreateKey() override { return key_; }

 private:
  crypto::SymmetricKey key_;
};

// The synthetic user of the resource campaign ("bounded_session_control_and_pcm_v1"): a production bounded-session
// runtime over the capture host and a production encrypted segment store, driven one 20 ms frame at a time. It
// commits a turn when the production voice activity detector hears the end of speech, answers it silently or
// spoken, lets a spoken answer drain or barges into it, marks voice activity in the recording, and counts what
// happened; the first failure stays as a snake_case code and every later operation refuses.
// Threading: the workload operations and `snapshot` run on the campaign's executor (main); the runtime's bindings
// run on that thread inside its transactions, and the capture host locks itself.
class BoundedSessionResourceQAWorkloadDriver {
 public:
  static constexpr std::string_view kOwner = "g11-signed-synthetic-owner";
  static constexpr std::uint64_t kAuthorityGeneration = 1;

  struct Snapshot {
    std::string phase;
    std::string sessionKind;
    std::uint64_t authorityGeneration = 0;
    std::string privacyPillStatus;
    bool privacyPillMicrophoneOn = false;
    std::int64_t audioFrameCount = 0;
    std::int64_t conversationSessionCount = 0;
    std::int64_t conversationDurationMilliseconds = 0;
    bool conversationHardLimitObserved = false;
    std::int64_t standardTurnStarted = 0;
    std::int64_t standardTurnCommitted = 0;
    std::int64_t standardTurnCompleted = 0;
    std::int64_t recordingSessionCount = 0;
    std::int64_t recordingCheckpointCount = 0;
    BoundedSessionResourceQACaptureHost::Snapshot host;
    std::string failureCode;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // Throws what the segment store throws when it cannot be made. The runtime's clock is `clock`'s uptime in
  // milliseconds: the clock that paces the frames.
  BoundedSessionResourceQAWorkloadDriver(const BoundedSessionResourceQAModePass& pass, std::string campaignID,
                                         std::string_view sourceNonceSHA256, std::string_view appBinarySHA256,
                                         const std::filesystem::path& encryptedSegmentsURL, const Clock& clock);
  ~BoundedSessionResourceQAWorkloadDriver();
  BoundedSessionResourceQAWorkloadDriver(const BoundedSessionResourceQAWorkloadDriver&) = delete;
  BoundedSessionResourceQAWorkloadDriver& operator=(const BoundedSessionResourceQAWorkloadDriver&) = delete;

  bool startConversation();
  bool ingestConversationFrame();
  bool endConversation(bool requireHardLimit);
  bool startRecording();
  bool ingestRecordingFrame();
  bool checkpointRecording();
  bool stopRecording();

  [[nodiscard]] Snapshot snapshot() const;
  [[nodiscard]] BoundedSessionResourceQACaptureHost& host() { return host_; }
  [[nodiscard]] const std::string& phase() const { return phase_; }
  void setPhase(std::string phase) { phase_ = std::move(phase); }

 private:
  bool settleConversationTurn();
  bool accept(const BoundedSessionRuntimeTransaction& transaction);
  bool fail(std::string_view code);
  [[nodiscard]] BoundedSessionArbiter::OwnerID owner() const { return {std::string(kOwner)}; }

  const std::string campaignID_;
  BoundedSessionResourceQACaptureHost host_;
  BoundedSessionResourceQAKeyProvider keyProvider_;
  std::unique_ptr<BoundedRecordingEncryptedSegmentStore> store_;
  std::unique_ptr<BoundedSessionProductionRuntime> runtime_;
  BoundedSessionArbiter::State state_;
  LocalVoiceActivityDetector conversationVAD_;
  LocalVoiceActivityDetector recordingVAD_;
  std::int64_t conversationFrameInTurn_ = 0;
  std::int64_t recordingFrameInSegment_ = 0;
  std::int64_t nextTurnOrdinal_ = 1;
  std::int64_t nextSegmentOrdinal_ = 1;
  std::string phase_ = "idle";
  std::int64_t audioFrameCount_ = 0;
  std::int64_t conversationSessionCount_ = 0;
  std::int64_t conversationDurationMilliseconds_ = 0;
  bool conversationHardLimitObserved_ = false;
  std::int64_t standardTurnStarted_ = 0;
  std::int64_t standardTurnCommitted_ = 0;
  std::int64_t standardTurnCompleted_ = 0;
  std::int64_t recordingSessionCount_ = 0;
  std::int64_t recordingCheckpointCount_ = 0;
  std::string failureCode_;
};

// A readable rendering of a runtime failure: its case, then its payload ("reducer_rejected_wrong_session").
[[nodiscard]] std::string describeResourceQARuntimeFailure(const BoundedSessionRuntimeFailure& failure);

}  // namespace roridud
