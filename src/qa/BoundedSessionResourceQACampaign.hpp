#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/Date.hpp"
#include "base/async/TimerHandle.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/BoundedSessionResourceQAWorkloadDriver.hpp"

namespace roridud {

class Clock;
class Executor;
namespace qa {
class WrittenOnceFile;
}

// The bounded-session resource QA mode's one campaign: an outside runner's manifest, bound to this executable and
// a short expiry, accepted or refused at launch; then one long synthetic workload (a bounded conversation, then a
// checkpointed encrypted recording) played at wall-clock pace through the production bounded-session runtime, the
// production capture ingress and the encrypted segment store, with a hash chain of content-free status receipts in
// "status.json" and one result in "result.json" at the end; the process ends 5 s after it.
// Threading: main executor only (load, start, the frames, the receipts and finish never overlap).
class BoundedSessionResourceQACampaign {
 public:
  static constexpr std::string_view kModeVariable = "RORIDUD_BOUNDED_SESSION_RESOURCE_QA";
  static constexpr std::string_view kManifestVariable = "RORIDUD_BOUNDED_SESSION_RESOURCE_QA_MANIFEST";
  static constexpr std::string_view kStatusFile = "status.json";
  static constexpr std::string_view kResultFile = "result.json";
  static constexpr std::string_view kSegmentsDirectory = "encrypted-segments";
  static constexpr std::string_view kSignedTier = "signed_synthetic_bounded_sessions";
  static constexpr std::string_view kDiagnosticTier = "diagnostic_signed_synthetic_bounded_sessions";
  static constexpr std::string_view kWorkload = "bounded_session_control_and_pcm_v1";
  static constexpr std::string_view kSourceBoundary = "CapturePCMIngressQueue.enqueue";
  static constexpr std::int64_t kManifestMaximumBytes = 32'768;
  static constexpr std::int64_t kDocumentMaximumBytes = 32'768;
  static constexpr double kExpiryWindowSeconds = 3'000;
  static constexpr std::chrono::nanoseconds kFrame = std::chrono::milliseconds(20);
  static constexpr std::chrono::nanoseconds kExitDelay = std::chrono::seconds(5);

  // Refusals carry no text and are never logged.
  enum class LoadError { disabled, invalidManifest, stale, wrongBinary };

  struct Manifest {
    std::int64_t schemaVersion = 0;
    std::string campaignID;
    Date expiresAt;
    std::string appBinarySHA256;
    std::string sourceNonceSHA256;
    std::string evidenceTier;
    std::string workload;
    std::int64_t durationSeconds = 0;
    std::int64_t chunkMilliseconds = 0;
    std::int64_t realTimeFactor = 0;
    std::int64_t conversationSeconds = 0;
    std::int64_t recordingCheckpointSeconds = 0;
    std::int64_t expectedRecordingCheckpoints = 0;
    std::string statusFile;
    std::string resultFile;
  };

  // What fed the workload's PCM: fixed but for the digest, which binds it to this campaign.
  struct SourceReceipt {
    std::string source = "signed_synthetic";
    std::string sourceBoundary = std::string(kSourceBoundary);
    std::string sourceBoundarySHA256;
    std::int64_t sampleRateHz = 24'000;
    std::int64_t channels = 1;
    std::string sampleFormat = "pcm_s16le";
    std::int64_t chunkMilliseconds = 20;
    std::int64_t realTimeFactor = 1;
    friend bool operator==(const SourceReceipt&, const SourceReceipt&) = default;
  };

  // Where the campaign runs: its clock (uptime paces the frames, and is the runtime's clock), the executor its
  // frames run on, what ends the process, and the process identifier the receipts name.
  struct Host {
    Clock& clock;
    Executor& main;
    std::function<void()> processExit;
    std::int32_t processID = 0;
  };

  // The load, in its fixed order: the environment, the owner-only directory and manifest, the shape, the decode
  // and field rules (`disabled`, `invalidManifest`), the expiry (`stale`), the executable binding (`wrongBinary`),
  // the directory's exact listing, the claim of "result.json" and the construction (`invalidManifest`).
  [[nodiscard]] static std::variant<std::unique_ptr<BoundedSessionResourceQACampaign>, LoadError> load(
      const ProcessEnvironment& environment, const std::filesystem::path& executable, Date now, Host host);

  ~BoundedSessionResourceQACampaign();
  BoundedSessionResourceQACampaign(const BoundedSessionResourceQACampaign&) = delete;
  BoundedSessionResourceQACampaign& operator=(const BoundedSessionResourceQACampaign&) = delete;

  // The start receipt, then the run on the main executor. Nothing once running or finished.
  void start();
  // The first call only: the run stopped, the capture host cleaned up, the verdict (the code given, else the
  // completeness checks), the final receipt, the result, and the process ended 5 s later.
  void finish(std::string_view requestedFailureCode);
  // One status attempt; the chain head after it (unchanged when the receipt could not be written).
  std::string writeStatus(const BoundedSessionResourceQAWorkloadDriver::Snapshot& snapshot, bool ready,
                          bool completed, std::string_view failureCode);

  [[nodiscard]] bool didFinish() const { return didFinish_; }
  [[nodiscard]] BoundedSessionResourceQAWorkloadDriver& driver() { return *driver_; }
  [[nodiscard]] const std::string& genesisReceiptSHA256() const { return genesisReceiptSHA256_; }
  [[nodiscard]] const std::string& previousReceiptSHA256() const { return previousReceiptSHA256_; }

  const SourceReceipt sourceReceipt;
  const std::string manifestSHA256;
  const Manifest manifest;
  const std::filesystem::path statusURL;

 private:
  class Run;

  BoundedSessionResourceQACampaign(const BoundedSessionResourceQAModePass& pass, Manifest manifest,
                                   std::string manifestSHA256, const std::filesystem::path& directory,
                                   std::shared_ptr<qa::WrittenOnceFile> resultClaim, Host host);
  [[nodiscard]] std::string verdict(const BoundedSessionResourceQAWorkloadDriver::Snapshot& snapshot) const;
  void writeResult(const BoundedSessionResourceQAWorkloadDriver::Snapshot& snapshot, const std::string& finalReceipt,
                   const std::string& failureCode);

  Host host_;
  std::shared_ptr<qa::WrittenOnceFile> resultClaim_;
  std::unique_ptr<BoundedSessionResourceQAWorkloadDriver> driver_;
  const std::string genesisReceiptSHA256_;
  std::string previousReceiptSHA256_;
  std::int64_t statusSequence_ = 0;
  std::shared_ptr<Run> run_;
  bool didFinish_ = false;
  TimerHandle exitTimer_;
};

// The manifest's own rules (steps after the decode): the field rules, the tier table and the manifest's name.
[[nodiscard]] bool boundedSessionResourceQAManifestFits(const BoundedSessionResourceQACampaign::Manifest& manifest,
                                                         std::string_view manifestName);

}  // namespace roridud
