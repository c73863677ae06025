#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Uuid.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"
#include "delivery/AnchoredTextInjecting.hpp"
#include "delivery/PasteboardSnapshot.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"

namespace roridud {

class AccessibilityBackend;
class CodeIdentityInspector;

struct TextDeliveryGenerationFence {
  std::string turnID;
  std::uint32_t generation = 0;
  friend bool operator==(const TextDeliveryGenerationFence&, const TextDeliveryGenerationFence&) = default;
};

enum class ExplicitClipboardCopyOutcome { copied, secureInputActive, clipboardChanged, failed };

enum class TextDeliveryMutationPolicy { fidelityArtifact, generatedCertifiedDirectOnly };

// interrupted(kind), completed, busy, circuitOpen.
struct TextDeliveryLaneStatus {
  enum class Kind { interrupted, completed, busy, circuitOpen };
  Kind kind = Kind::completed;
  std::optional<TextDeliveryInterruption> interruption;  // present exactly when interrupted

  static TextDeliveryLaneStatus interrupted(TextDeliveryInterruption value) { return {Kind::interrupted, value}; }
  static TextDeliveryLaneStatus completed() { return {Kind::completed, std::nullopt}; }
  static TextDeliveryLaneStatus busy() { return {Kind::busy, std::nullopt}; }
  static TextDeliveryLaneStatus circuitOpen() { return {Kind::circuitOpen, std::nullopt}; }
  friend bool operator==(const TextDeliveryLaneStatus&, const TextDeliveryLaneStatus&) = default;
};

struct TextDeliveryLaneOutcome {
  AnchoredTextInjectionOutcome injection;
  TextDeliveryLaneStatus status;

  // What callers act on: anything the lane cannot vouch for is a fixed fail-closed outcome.
  [[nodiscard]] AnchoredTextInjectionOutcome authoritativeInjection() const;
  friend bool operator==(const TextDeliveryLaneOutcome&, const TextDeliveryLaneOutcome&) = default;
};

// True for text that only a verified multi-line target may receive: a line break, a dash list item or a
// numbered item at the start.
[[nodiscard]] bool isStructuredDeliveryText(std::string_view text);

// The one gate through which text leaves for another application. Admits one delivery at a time, gives it a
// bounded deadline and a revocable transaction, runs the injector on its own serial queue and reports an
// outcome that never overstates what happened. Two deliveries in a row that run out of time open a circuit
// that refuses work for 5 seconds.
// Threading: submit/cancel/cancelActive from the main sequence; work items on `queue`; completions posted to
// `main`. `Shared::mutex` guards the active record and the breaker and is never held while calling the
// injector, a completion, a context operation or the caller's authorization. Lock order: a context's mutex,
// then the lane's.
class TextDeliveryControlLane {
 public:
  static constexpr double kMinimumDeadlineSeconds = 0.1;
  static constexpr double kMaximumDeadlineSeconds = 3;
  static constexpr std::uint64_t kCircuitOpenNanoseconds = 5'000'000'000;
  static constexpr std::uint64_t kExplicitCopyNanoseconds = 1'500'000'000;
  static constexpr std::size_t kMaximumExplicitCopyBytes = 1'048'576;

  using Completion = std::function<void(TextDeliveryLaneOutcome)>;
  using CopyCompletion = std::function<void(ExplicitClipboardCopyOutcome)>;

  static const AnchoredTextInjectionOutcome failClosedInjection;
  static const AnchoredTextInjectionOutcome failClosedSecureInputInjection;
  static const AnchoredTextInjectionOutcome failClosedDirectOnlyInjection;

  // `queue` must be serial. The default secure-input check answers false: X11 has no secure keyboard input.
  TextDeliveryControlLane(std::shared_ptr<AnchoredTextInjecting> injector,
                          std::shared_ptr<PasteboardSnapshotCapturing> snapshotCapturer, Executor& queue, Executor& main,
                          const Clock& clock, std::function<bool()> secureInputActive,
                          std::function<bool(const TargetFingerprint&)> verifiedMultilineTarget);
  // Every delivery, waiting or under way, loses its authority to change the target (as when the lane goes); the
  // one under way ends at its next authorization or within its deadline. For the owner's teardown, before it waits
  // for the queue and lets go of what the deliveries reach.
  void stop();
  ~TextDeliveryControlLane();
  TextDeliveryControlLane(const TextDeliveryControlLane&) = delete;
  TextDeliveryControlLane& operator=(const TextDeliveryControlLane&) = delete;

  // The production multi-line check: a trusted editor's text area whose code identity, recomputed now,
  // equals the target's, and whose fresh capture matches the target's generated-text context.
  [[nodiscard]] static std::function<bool(const TargetFingerprint&)> defaultVerifiedMultilineTarget(
      AccessibilityBackend& backend, const CodeIdentityInspector& inspector);

  // `completion` runs exactly once, posted to `main`.
  void submit(std::string text, StableRuntimeID<VoiceTurnIDScope> sourceTurnID, std::optional<TargetFingerprint> target,
              TextDeliveryGenerationFence generation, TextDeliveryMutationPolicy mutationPolicy, double deadlineSeconds,
              std::function<bool()> authorize, Completion completion);

  // The same delivery as a task that ends with its outcome. Cancelling the awaiting task does not stop the
  // work: only cancel, cancelActive, the authorization and the deadline do. The lane must outlive the task.
  [[nodiscard]] Task<TextDeliveryLaneOutcome> deliver(std::string text, StableRuntimeID<VoiceTurnIDScope> sourceTurnID,
                                                      std::optional<TargetFingerprint> target,
                                                      TextDeliveryGenerationFence generation,
                                                      TextDeliveryMutationPolicy mutationPolicy, double deadlineSeconds,
                                                      std::function<bool()> authorize);

  // Writes `text` as the only content of the clipboard because the user asked for a copy; on a failure after
  // the clipboard was cleared, puts the previous contents back unless someone else wrote meanwhile. Bounded by
  // 1.5 seconds; never counts toward nor resets the circuit breaker. `completion` runs once, posted to `main`.
  void copyExplicitly(std::string text, std::shared_ptr<Pasteboard> pasteboard,
                      std::optional<TextDeliveryGenerationFence> generation, std::function<bool()> authorize,
                      CopyCompletion completion);
  [[nodiscard]] Task<ExplicitClipboardCopyOutcome> copyExplicitly(std::string text, std::shared_ptr<Pasteboard> pasteboard,
                                                                  std::optional<TextDeliveryGenerationFence> generation,
                                                                  std::function<bool()> authorize);

  // Revokes the active work only when its fence equals `generation`; blocks until its admitted mutations end.
  void cancel(const TextDeliveryGenerationFence& generation);
  void cancelActive();

 private:
  struct Active {
    Uuid token;
    TextDeliveryGenerationFence generation;
    std::shared_ptr<TextDeliveryTransactionContext> context;
  };
  struct Shared {
    std::mutex mutex;
    bool laneAlive = true;
    std::optional<Active> active;
    int consecutiveDeadlineFailures = 0;
    std::uint64_t circuitOpenUntilNanoseconds = 0;
  };

  void completeOnMain(const Completion& completion, TextDeliveryLaneOutcome outcome);
  // The lane still exists, the work is the active one under its fence, then the caller's authorization.
  std::function<bool()> laneAuthorization(const Uuid& token, const TextDeliveryGenerationFence& generation,
                                          std::function<bool()> authorize) const;
  static ExplicitClipboardCopyOutcome performExplicitCopy(const std::string& text, Pasteboard& pasteboard,
                                                          TextDeliveryTransactionContext& context,
                                                          PasteboardSnapshotCapturing& capturer,
                                                          const std::function<bool()>& secureInputActive);
  void revokeWhere(const std::function<bool(const Active&)>& predicate);

  std::shared_ptr<AnchoredTextInjecting> injector_;
  std::shared_ptr<PasteboardSnapshotCapturing> snapshotCapturer_;
  Executor& queue_;
  Executor& main_;
  const Clock& clock_;
  std::function<bool()> secureInputActive_;
  std::function<bool(const TargetFingerprint&)> verifiedMultilineTarget_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace roridud
