/*
 * Takes one piece of text at a time through admission checks, a serial queue and an injector, then
 * posts a single result to the main executor. Admission fills the active record in the state
 * shared with queued work; that record is what authorization, cancellation and the busy check look
 * at, and the work item clears it before it reports. Deliveries and explicit clipboard copies
 * compete for the same slot. Both run under a transaction context whose authorization looks back
 * at the active record, so the record has to be stored before the work is posted.
 */
#include "delivery/TextDeliveryControlLane.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <utility>

#include "base/Regex.hpp"
#include "delivery/GeneratedTextTargetTrust.hpp"
#include "platform/CodeIdentityInspector.hpp"

namespace roridud {

namespace {

// A negative uptime becomes 0, because casting -1 to unsigned would give about 1.8e19 and make
// every deadline look long past.
std::uint64_t laneUptimeNanoseconds(const Clock& clock) {
  const auto uptime = clock.uptime().count();
  return uptime < 0 ? 0 : static_cast<std::uint64_t>(uptime);
}

// Works on UTF-8 bytes without decoding. Bytes 0x0A to 0x0D are LF, VT, FF and CR, and they can't
// occur inside a multi-byte character, whose bytes are all 0x80 or higher.
bool containsDeliveryLineBreak(std::string_view text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x0A && byte <= 0x0D) return true;
    // U+0085 is C2 85; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x85) return true;
    // The size check comes before the two look-ahead reads, so a sequence cut off at the end of
    // the text is passed over instead of read out of bounds.
    if (byte == 0xE2 && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[index + 2]);
      if (last == 0xA8 || last == 0xA9) return true;
    }
  }
  return false;
}

// Blanks are required after the dash, so "- milk" counts as a list item while "-5" and "--flag"
// don't. The function-local static builds the pattern once, on first use.
const Regex& deliveryDashListPattern() {
  static const Regex pattern("^[\\t ]*-[\\t ]+\\S", RegexOptions{.caseInsensitive = true});
  return pattern;
}

// After a dot, ASCII digits need a blank, so "1. milk" matches and "1.5 litres" doesn't; after ")"
// or "、" the blank is optional, so "1)milk" matches. At most three digits are taken, which keeps
// "2024. " from reading as an item number.
const Regex& deliveryNumberedListPattern() {
  static const Regex pattern(
      "^[\\t ]*(?:[0-9]{1,3}\\.[\\t ]+|[0-9]{1,3}[)、][\\t ]*|[一二三四五六七八九十百]{1,4}[、.)][\\t ]*|[①-⑳][\\t ]*)\\S",
      RegexOptions{.caseInsensitive = true});
  return pattern;
}

// Only the reason and how long the delivery ran, never the text: an interrupted write leaves the user unsure
// whether it landed, and the log is where a slow target or an overloaded machine shows.
void writeInterruptionLogLine(TextDeliveryInterruption interruption, std::uint64_t elapsedNanoseconds) {
  // The line is built whole and written with one insertion. The division drops the remainder, so
  // 1,999,999 ns is logged as 1 ms.
  std::string line = "Roridud: text delivery interrupted (";
  line += rawValue(interruption);
  line += ") after " + std::to_string(elapsedNanoseconds / 1'000'000) + " ms\n";
  std::cerr << line << std::flush;
}

AnchoredTextInjectionOutcome makeLaneOutcome(TextInjectorResult result, AnchoredInsertionReceiptStatus status,
                                             std::string unverifiedCheck = {}) {
  return AnchoredTextInjectionOutcome{result, std::nullopt, status, std::move(unverifiedCheck)};
}

}  // namespace

// The answer for a refused admission and for work interrupted before any mutation. It is also the
// starting value in the work item, so a path that never reaches the injector reports failure.
const AnchoredTextInjectionOutcome TextDeliveryControlLane::failClosedInjection =
    makeLaneOutcome(TextInjectorResult::snapshotUnavailable, AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable);
// Returned with a completed lane status: the lane reached a decision about structured text, and
// the decision is in the injection result.
const AnchoredTextInjectionOutcome TextDeliveryControlLane::failClosedSecureInputInjection =
    makeLaneOutcome(TextInjectorResult::secureInputActive, AnchoredInsertionReceiptStatus::targetChangedBeforeSend);
// Used when structured text has no verified target, and when the certified-only policy meets an
// injector without that interface.
const AnchoredTextInjectionOutcome TextDeliveryControlLane::failClosedDirectOnlyInjection =
    makeLaneOutcome(TextInjectorResult::targetChanged, AnchoredInsertionReceiptStatus::anchorUnavailable);

// A line break anywhere is enough, whereas the list patterns look only at the start of the text; a
// later list item implies a line break and is caught by the first test.
bool isStructuredDeliveryText(std::string_view text) {
  return containsDeliveryLineBreak(text) || deliveryDashListPattern().matches(text) ||
         deliveryNumberedListPattern().matches(text);
}

// Applying this to its own result changes nothing, so submit can store the answer in the outcome
// and a caller may still ask again.
AnchoredTextInjectionOutcome TextDeliveryLaneOutcome::authoritativeInjection() const {
  using Kind = TextDeliveryLaneStatus::Kind;
  switch (status.kind) {
    case Kind::completed:
      return injection;
    case Kind::busy:
    case Kind::circuitOpen:
      return TextDeliveryControlLane::failClosedInjection;
    case Kind::interrupted:
      if (status.interruption == TextDeliveryInterruption::authorizationRevokedAfterMutation ||
          status.interruption == TextDeliveryInterruption::deadlineExceededAfterMutation) {
        // The injector's own result is dropped here, even a success, because a mutation had begun
        // when the lane lost its authority. Its check notes are kept, since they tell how far the
        // delivery got.
        return makeLaneOutcome(TextInjectorResult::deliveryUnverified, AnchoredInsertionReceiptStatus::deliveryUnverified,
                               injection.unverifiedCheck);
      }
      return TextDeliveryControlLane::failClosedInjection;
  }
  return TextDeliveryControlLane::failClosedInjection;
}

// The executors and the clock are held by reference and must outlive the queued work, not just the
// lane. An empty multi-line check is allowed and makes submit refuse all structured text.
TextDeliveryControlLane::TextDeliveryControlLane(std::shared_ptr<AnchoredTextInjecting> injector,
                                                 std::shared_ptr<PasteboardSnapshotCapturing> snapshotCapturer,
                                                 Executor& queue, Executor& main, const Clock& clock,
                                                 std::function<bool()> secureInputActive,
                                                 std::function<bool(const TargetFingerprint&)> verifiedMultilineTarget)
    : injector_(std::move(injector)),
      snapshotCapturer_(std::move(snapshotCapturer)),
      queue_(queue),
      main_(main),
      clock_(clock),
      secureInputActive_(secureInputActive ? std::move(secureInputActive) : [] { return false; }),
      verifiedMultilineTarget_(std::move(verifiedMultilineTarget)),
      shared_(std::make_shared<Shared>()) {}

// Only flips the flag: it neither waits for the queue nor revokes a context. Work items share this
// state, and the next authorization each one asks for finds the flag down and records a
// revocation.
void TextDeliveryControlLane::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->laneAlive = false;
}

TextDeliveryControlLane::~TextDeliveryControlLane() { stop(); }

// The returned function keeps references to both arguments, so they must live as long as it does.
// Checks that need only the target's fields or the inspector run before the fresh capture.
std::function<bool(const TargetFingerprint&)> TextDeliveryControlLane::defaultVerifiedMultilineTarget(
    AccessibilityBackend& backend, const CodeIdentityInspector& inspector) {
  return [&backend, &inspector](const TargetFingerprint& target) {
    if (!inspector.isTrustedApplication(target.bundleID)) return false;
    if (target.role != TargetFingerprint::kTrustedRole || target.pid <= 0 || !target.codeIdentityDigest) return false;
    // The digest is computed from the pid at this moment, because a process id can pass to another
    // program after the target was recorded.
    if (!GeneratedTextTargetTrust::permits(target, inspector.identityDigest(target.pid), inspector)) return false;
    const auto fresh = TargetFingerprint::capture(backend, inspector);
    return fresh && target.matchesGeneratedMutationContext(*fresh);
  };
}

// Holds the shared state weakly. A strong pointer would form a cycle, from the shared state
// through the active record and its context to this function and back, and would keep the state
// alive while work is active.
std::function<bool()> TextDeliveryControlLane::laneAuthorization(const Uuid& token,
                                                                const TextDeliveryGenerationFence& generation,
                                                                std::function<bool()> authorize) const {
  std::weak_ptr<Shared> weakShared = shared_;
  return [weakShared, token, generation, authorize = std::move(authorize)] {
    const auto shared = weakShared.lock();
    if (!shared) return false;
    {
      std::lock_guard lock(shared->mutex);
      // The token tells apart two submissions that carry the same fence, so old work can't go on
      // under a newer record. This also answers false until submit has stored the active record.
      if (!shared->laneAlive || !shared->active || shared->active->token != token ||
          !(shared->active->generation == generation)) {
        return false;
      }
    }
    // Asked with the lane lock released: the caller's check may take locks of its own.
    return authorize && authorize();
  };
}

void TextDeliveryControlLane::completeOnMain(const Completion& completion, TextDeliveryLaneOutcome outcome) {
  main_.post([completion, outcome = std::move(outcome)]() mutable { completion(std::move(outcome)); });
}

// Refusals are tested in order: deadline, structured text, busy, open circuit. None of them takes
// the slot or touches the deadline failure count.
void TextDeliveryControlLane::submit(std::string text, StableRuntimeID<VoiceTurnIDScope> sourceTurnID,
                                     std::optional<TargetFingerprint> target, TextDeliveryGenerationFence generation,
                                     TextDeliveryMutationPolicy mutationPolicy, double deadlineSeconds,
                                     std::function<bool()> authorize, Completion completion) {
  const Uuid token = Uuid::random();
  // The finite test is needed for NaN, which compares false with everything and would pass the
  // minimum check. A deadline of 0.05 s is refused, not raised to 0.1 s.
  if (!std::isfinite(deadlineSeconds) || deadlineSeconds < kMinimumDeadlineSeconds) {
    return completeOnMain(completion, {failClosedInjection, TextDeliveryLaneStatus::circuitOpen()});
  }
  // Long deadlines are shortened: 10 s becomes 3 s, or 3,000,000,000 ns.
  const double span = std::min(deadlineSeconds, kMaximumDeadlineSeconds) * 1e9;
  const auto spanNanoseconds = static_cast<std::uint64_t>(span);
  const std::uint64_t now = laneUptimeNanoseconds(clock_);
  // Compares against the room left above the current uptime, since adding first could wrap round
  // to a deadline in the past.
  if (spanNanoseconds > std::numeric_limits<std::uint64_t>::max() - now) {
    return completeOnMain(completion, {failClosedInjection, TextDeliveryLaneStatus::circuitOpen()});
  }
  if (isStructuredDeliveryText(text)) {
    // Secure input is asked about before the target, so it decides the reported reason when both
    // checks would refuse.
    if (secureInputActive_()) {
      return completeOnMain(completion, {failClosedSecureInputInjection, TextDeliveryLaneStatus::completed()});
    }
    // A missing target or an empty check counts as unverified.
    const bool verified = target && verifiedMultilineTarget_ && verifiedMultilineTarget_(*target);
    if (!verified) {
      return completeOnMain(completion, {failClosedDirectOnlyInjection, TextDeliveryLaneStatus::completed()});
    }
  }

  // The deadline counts from the uptime read on entry, so time spent in the multi-line check and
  // waiting in the queue uses up part of it.
  auto context = std::make_shared<TextDeliveryTransactionContext>(
      now + spanNanoseconds, laneAuthorization(token, generation, std::move(authorize)), clock_);
  {
    // Testing the slot and filling it happen under one lock; otherwise two submissions could both
    // find it empty.
    std::lock_guard lock(shared_->mutex);
    if (shared_->active) {
      return completeOnMain(completion, {failClosedInjection, TextDeliveryLaneStatus::busy()});
    }
    // The clock is read again because the checks above may have taken time. Work is admitted again
    // from the exact nanosecond the circuit closes.
    if (laneUptimeNanoseconds(clock_) < shared_->circuitOpenUntilNanoseconds) {
      return completeOnMain(completion, {failClosedInjection, TextDeliveryLaneStatus::circuitOpen()});
    }
    shared_->active = Active{token, generation, context};
  }

  // Captures the shared state and the injector, not the lane itself, so the item can still run
  // after the lane is destroyed; its authorization then fails and the injector isn't called.
  queue_.post([shared = shared_, injector = injector_, &clock = clock_, &main = main_, context, token, mutationPolicy,
               startedAt = now,
               text = std::move(text), sourceTurnID = std::move(sourceTurnID), target = std::move(target),
               completion = std::move(completion)] {
    AnchoredTextInjectionOutcome injection = failClosedInjection;
    // The work may have been cancelled or run out of time while it waited in the queue.
    if (context->permitsProgress()) {
      if (mutationPolicy == TextDeliveryMutationPolicy::generatedCertifiedDirectOnly) {
        // An injector without the certified interface is refused instead of falling back to the
        // general inject call, which would ignore the policy.
        if (auto* certified = dynamic_cast<CertifiedDirectAnchoredTextInjecting*>(injector.get())) {
          injection = certified->inject(text, sourceTurnID, target, clock.wallNow(), *context, false);
        } else {
          injection = failClosedDirectOnlyInjection;
        }
      } else {
        injection = injector->inject(text, sourceTurnID, target, clock.wallNow(), *context, true);
      }
    }
    // Asked only to record an interruption that happened while the injector ran.
    (void)context->permitsProgress();
    // Stays empty if the context was still permitted at the check just above; a revocation after
    // this point no longer changes the reported status.
    const auto interruption = context->interruptionValue();
    if (interruption) {
      const std::uint64_t elapsed = laneUptimeNanoseconds(clock) - startedAt;
      writeInterruptionLogLine(*interruption, elapsed);
      // Notes from the injector come first and are joined with "; ". This text reaches the caller
      // only for interruptions after a mutation, because the earlier kinds are replaced by the
      // fixed outcome below.
      if (!injection.unverifiedCheck.empty()) injection.unverifiedCheck += "; ";
      injection.unverifiedCheck += std::string("the lane ended it: ") + rawValue(*interruption) + " after " +
                                   std::to_string(elapsed / 1'000'000) + " ms";
    }
    {
      // The slot is freed before the completion is posted, so a completion may submit the next
      // text without being told the lane is busy.
      std::lock_guard lock(shared->mutex);
      if (shared->active && shared->active->token == token) shared->active.reset();
      if (interruption && isDeadlineInterruption(*interruption)) {
        // One deadline failure leaves the count at 1; a second in a row opens the circuit for 5 s
        // and sets the count to 0, so two new failures are needed to open it again. A normal end
        // or a revocation in between also clears the count.
        if (++shared->consecutiveDeadlineFailures >= 2) {
          shared->circuitOpenUntilNanoseconds = laneUptimeNanoseconds(clock) + kCircuitOpenNanoseconds;
          shared->consecutiveDeadlineFailures = 0;
        }
      } else {
        shared->consecutiveDeadlineFailures = 0;
      }
    }
    TextDeliveryLaneStatus status =
        interruption ? TextDeliveryLaneStatus::interrupted(*interruption) : TextDeliveryLaneStatus::completed();
    TextDeliveryLaneOutcome outcome{injection, status};
    // Overwrites the raw result, so code that reads the injection field directly gets the same
    // answer as code that asks for the authoritative one.
    outcome.injection = outcome.authoritativeInjection();
    main.post([completion, outcome = std::move(outcome)]() mutable { completion(std::move(outcome)); });
  });
}

// Wraps submit: the future is taken first, then the promise is copied into the completion, which
// resolves it on the main executor. Refusals arrive the same way, as an outcome and not as an
// exception.
Task<TextDeliveryLaneOutcome> TextDeliveryControlLane::deliver(std::string text,
                                                               StableRuntimeID<VoiceTurnIDScope> sourceTurnID,
                                                               std::optional<TargetFingerprint> target,
                                                               TextDeliveryGenerationFence generation,
                                                               TextDeliveryMutationPolicy mutationPolicy,
                                                               double deadlineSeconds, std::function<bool()> authorize) {
  Promise<TextDeliveryLaneOutcome> promise;
  auto future = promise.future();
  submit(std::move(text), std::move(sourceTurnID), std::move(target), std::move(generation), mutationPolicy,
         deadlineSeconds, std::move(authorize),
         [promise](TextDeliveryLaneOutcome outcome) mutable { promise.resolve(std::move(outcome)); });
  co_return co_await std::move(future);
}

// Takes the same slot as a delivery, so a copy is refused while a delivery is active, and a
// delivery submitted during a copy is told the lane is busy.
void TextDeliveryControlLane::copyExplicitly(std::string text, std::shared_ptr<Pasteboard> pasteboard,
                                             std::optional<TextDeliveryGenerationFence> generation,
                                             std::function<bool()> authorize, CopyCompletion completion) {
  const Uuid token = Uuid::random();
  // Without a caller's fence, one is made from the random token. Cancelling a turn then doesn't
  // hit this copy, though cancelActive still does.
  const TextDeliveryGenerationFence fence =
      generation ? *generation : TextDeliveryGenerationFence{"explicit-clipboard-" + token.lowercaseString(), 1};
  const std::uint64_t deadline = laneUptimeNanoseconds(clock_) + kExplicitCopyNanoseconds;
  auto context = std::make_shared<TextDeliveryTransactionContext>(
      deadline, laneAuthorization(token, fence, std::move(authorize)), clock_);
  const auto refuse = [&] {
    main_.post([completion] { completion(ExplicitClipboardCopyOutcome::failed); });
  };
  {
    std::lock_guard lock(shared_->mutex);
    // An open circuit refuses copies too, even though copies can't open it.
    if (shared_->active || laneUptimeNanoseconds(clock_) < shared_->circuitOpenUntilNanoseconds) return refuse();
    shared_->active = Active{token, fence, context};
  }
  queue_.post([shared = shared_, capturer = snapshotCapturer_, secureInputActive = secureInputActive_, &main = main_,
               context, token, text = std::move(text), pasteboard = std::move(pasteboard),
               completion = std::move(completion)] {
    // A null pasteboard or capturer ends as a failure here on the queue, after the slot was taken,
    // so the release below must run on this path as well.
    const ExplicitClipboardCopyOutcome outcome =
        pasteboard && capturer ? performExplicitCopy(text, *pasteboard, *context, *capturer, secureInputActive)
                               : ExplicitClipboardCopyOutcome::failed;
    {
      // The breaker is for deliveries only: an explicit copy neither counts nor resets it.
      std::lock_guard lock(shared->mutex);
      if (shared->active && shared->active->token == token) shared->active.reset();
    }
    main.post([completion, outcome] { completion(outcome); });
  });
}

Task<ExplicitClipboardCopyOutcome> TextDeliveryControlLane::copyExplicitly(
    std::string text, std::shared_ptr<Pasteboard> pasteboard, std::optional<TextDeliveryGenerationFence> generation,
    std::function<bool()> authorize) {
  Promise<ExplicitClipboardCopyOutcome> promise;
  auto future = promise.future();
  copyExplicitly(std::move(text), std::move(pasteboard), std::move(generation), std::move(authorize),
                 [promise](ExplicitClipboardCopyOutcome outcome) mutable { promise.resolve(outcome); });
  co_return co_await std::move(future);
}

// Takes a snapshot, checks that nothing has changed, then clears, writes and reads back under one
// mutation permit. The change count taken at the start is the reference: if it moves before the
// clear, the copy gives up and leaves the clipboard as it is.
ExplicitClipboardCopyOutcome TextDeliveryControlLane::performExplicitCopy(
    const std::string& text, Pasteboard& pasteboard, TextDeliveryTransactionContext& context,
    PasteboardSnapshotCapturing& capturer, const std::function<bool()>& secureInputActive) {
  using Outcome = ExplicitClipboardCopyOutcome;
  // The limit is in bytes, not characters: exactly 1,048,576 bytes are accepted and one more is
  // refused.
  if (text.empty() || text.size() > kMaximumExplicitCopyBytes) return Outcome::failed;
  if (!context.permitsProgress()) return Outcome::failed;
  if (secureInputActive()) return Outcome::secureInputActive;

  // Read before the capture, so that a write during the capture shows up as a difference
  // afterwards.
  const std::int64_t before = pasteboard.changeCount();
  auto captured = capturer.capture(pasteboard, context.deadlineNanoseconds());
  if (const auto* failure = std::get_if<PasteboardSnapshotCaptureFailure>(&captured)) {
    if (*failure == PasteboardSnapshotCaptureFailure::changedDuringCapture) return Outcome::clipboardChanged;
    // An owner that does not answer (a frozen application) has contents nobody can read, so there is nothing to
    // put back should the copy fail; the user asked for the copy, and any other application could take the
    // clipboard from it too. Every other failure keeps the copy from going on.
    if (*failure != PasteboardSnapshotCaptureFailure::helperTimedOut &&
        *failure != PasteboardSnapshotCaptureFailure::potentiallyUnboundedRepresentation) {
      return Outcome::failed;
    }
    // Puts an empty snapshot into the variant so that the std::get below succeeds, and gives it
    // the starting count so that the change checks still apply. A later restore then has no
    // earlier contents to bring back.
    captured = CapturedPasteboardSnapshot{PasteboardSnapshot{}, before};
  }
  const auto& snapshot = std::get<CapturedPasteboardSnapshot>(captured);
  if (snapshot.changeCount != pasteboard.changeCount() || snapshot.changeCount != before) return Outcome::clipboardChanged;
  if (pasteboard.changeCount() != snapshot.changeCount) return Outcome::clipboardChanged;
  // The capture can take a large part of the deadline, so authorization and secure input are asked
  // about again.
  if (!context.permitsProgress()) return Outcome::failed;
  if (secureInputActive()) return Outcome::secureInputActive;
  if (pasteboard.changeCount() != snapshot.changeCount) return Outcome::clipboardChanged;

  const auto written = context.withMutationPermit([&]() -> Outcome {
    // Compared once more inside the permit, because getting the permit can itself take time and
    // the next step destroys the old contents.
    if (pasteboard.changeCount() != snapshot.changeCount) return Outcome::clipboardChanged;
    // The count returned by the clear marks the clipboard as ours. As long as it stays the same,
    // nobody else has written, which is what the checks before and after setString rely on.
    const std::int64_t cleared = pasteboard.clearContents();
    const auto verified = [&] {
      if (pasteboard.changeCount() != cleared) return false;
      if (!pasteboard.setString(text, Pasteboard::kPlainTextType) || pasteboard.changeCount() != cleared) return false;
      const auto items = pasteboard.items();
      // Exactly one item holding exactly the plain text: no marker or other type of anyone else.
      return items.size() == 1 && items.front().size() == 1 &&
             items.front().begin()->first == Pasteboard::kPlainTextType &&
             pasteboard.string(Pasteboard::kPlainTextType) == text;
    };
    if (verified()) return Outcome::copied;
    if (pasteboard.changeCount() != cleared) return Outcome::clipboardChanged;  // another writer's contents stay
    (void)snapshot.snapshot.restore(pasteboard);
    // Reached only while the count was still ours, so the restore above didn't overwrite another
    // application's contents.
    return Outcome::failed;
  });
  // No value means the permit was refused, so the clipboard was never cleared.
  return written ? *written : Outcome::failed;
}

// The predicate runs under the lane lock and must not call back into the lane. Copying the shared
// pointer keeps the context alive if the work item clears the record meanwhile. Authorization
// takes the lane lock while the context's mutex is held, so revoking under the lane lock could
// deadlock.
void TextDeliveryControlLane::revokeWhere(const std::function<bool(const Active&)>& predicate) {
  std::shared_ptr<TextDeliveryTransactionContext> context;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->active && predicate(*shared_->active)) context = shared_->active->context;
  }
  // Outside the lane lock: the context's mutex comes first in the lock order.
  if (context) context->revoke();
}

// Does nothing if the work has already ended or another fence is active. Cancelling twice is
// harmless, as the context keeps its first interruption.
void TextDeliveryControlLane::cancel(const TextDeliveryGenerationFence& generation) {
  revokeWhere([&](const Active& active) { return active.generation == generation; });
}

// Reaches whatever holds the slot, an explicit copy included.
void TextDeliveryControlLane::cancelActive() {
  revokeWhere([](const Active&) { return true; });
}

}  // namespace roridud
