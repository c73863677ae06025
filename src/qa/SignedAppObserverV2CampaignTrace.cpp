// The observer trace: one hash-chained, content-free line per admitted event, appended and synchronized under the
// campaign's mutex.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/Json.hpp"
#include "base/SecureClaimedFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/UniqueDescriptor.hpp"
#include "platform/AccessibilityBackend.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAIdentityLabels.hpp"
#include "qa/SignedAppObserverV2Campaign.hpp"

namespace roridud {

namespace {

using TraceRecordError = SignedAppObserverV2RecordError;
using TraceRecordFailure = SignedAppObserverV2Campaign::RecordFailure;

// Appends the whole line to the claimed trace or fails: opened without following a link and without creating it
// (a trace removed or replaced is never started anew), locked for writing, still the user's regular single-linked
// 0600 file, with room for the whole line under the bound, written completely and synchronized.
bool appendTraceLine(const std::filesystem::path& trace, ByteView line, std::int64_t maximumBytes) {
  // An open failure thrown by the helper becomes false like every other failure, so record has a
  // single result to turn into the terminal state.
  try {
    // O_APPEND places each write at the file's current end. O_NONBLOCK keeps the open from hanging
    // if the path has become a FIFO without a reader; it does not change writes to a regular file.
    const UniqueDescriptor file(
        SecureLocalFile::openFileDescriptor(trace, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return false;
    // The zeroed start and length make the lock cover the whole file, including bytes appended
    // later. It belongs to the process, so it holds off other processes that also lock; threads of
    // this one are kept apart by lock_.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(file.get(), F_SETLKW, &lock) != 0) {
      // A signal only interrupts the wait, so the request is made again; any other error gives up.
      if (errno != EINTR) return false;
    }
    struct stat status{};
    // Asks the open descriptor, not the path, so the answers concern the very file about to be
    // written. A link count other than 1 also catches a trace unlinked since the open, whose count
    // is 0. The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1 || (status.st_mode & 07777) != 0600 || status.st_size < 0) {
      return false;
    }
    // Subtracts instead of adding the line's length, so the sum cannot overflow; the first test
    // keeps the difference from going negative. With a bound of 67,108,864 and a size of
    // 67,108,800, 64 bytes are left: a line of 64 bytes fits and one of 65 is refused.
    if (status.st_size > maximumBytes || maximumBytes - status.st_size < static_cast<std::int64_t>(line.size())) {
      return false;
    }
    // Closing the descriptor releases the lock, after the synchronization.
    return SecureClaimedFile::writeAll(line, file.get()) && ::fsync(file.get()) == 0;
  } catch (const SecureLocalFileFailure&) {
    return false;
  }
}

}  // namespace

void SignedAppObserverV2Campaign::record(std::string_view scenarioID, SignedAppObserverV2EventName event,
                                         std::optional<SignedAppObserverV2SourceClass> sourceClass,
                                         std::string_view correlationID,
                                         const SignedAppObserverV2Attributes& attributes,
                                         std::uint64_t monotonicNanoseconds) {
  // Held to the end of the method, so that sequence numbers, chain digests and the order of lines
  // in the file agree across threads. All refusals up to the attribute check come before any state
  // changes, so the caller may go on recording after one.
  const std::lock_guard guard(lock_);
  if (terminal_) throw TraceRecordFailure(TraceRecordError::terminal);
  const auto rule = rules.find(std::string(scenarioID));
  if (rule == rules.end()) throw TraceRecordFailure(TraceRecordError::unknownScenario);
  if (rule->second.correlationID != correlationID) throw TraceRecordFailure(TraceRecordError::wrongCorrelation);
  // load admits only rules that allow the campaign's mode, so leaving the source out cannot fail
  // the next check.
  const SignedAppObserverV2SourceClass source = sourceClass.value_or(sourceMode);
  if (!rule->second.allowedSources.contains(source)) throw TraceRecordFailure(TraceRecordError::sourceNotAllowed);
  if (!observer::isValid(attributes)) throw TraceRecordFailure(TraceRecordError::invalidAttributes);

  // The first line has number 1. A later failure leaves the number used up, which does no harm
  // because the campaign is then terminal.
  ++sequence_;
  std::string line;
  std::string eventSHA256;
  try {
    // The time is written as decimal text, which keeps all 64 bits even for readers that hold JSON
    // numbers as doubles, exact only up to 2^53.
    json::Value material = {{"schema_version", 2},
                            {"campaign_id", campaignID},
                            {"nonce", nonce},
                            {"trace", "app_events"},
                            {"sequence", sequence_},
                            {"monotonic_ns", std::to_string(monotonicNanoseconds)},
                            {"scenario_id", std::string(scenarioID)},
                            {"event", std::string(rawValue(event))},
                            {"source_class", std::string(rawValue(source))},
                            {"correlation_id", std::string(correlationID)},
                            {"attributes", observer::toJson(attributes)},
                            {"previous_event_sha256", previousEventSHA256_}};
    // The digest covers the object before event_sha256 is added, and without the newline. To check
    // a line, remove that key and serialize the rest in the same sorted form. Sorting also makes
    // the order of the entries above irrelevant.
    eventSHA256 = qa::digestHex(qa::writeSortedPlainSlashes(material));
    material["event_sha256"] = eventSHA256;
    line = qa::writeSortedPlainSlashes(material);
    line.push_back('\n');
  } catch (const json::JsonException&) {
    terminal_ = true;
    throw TraceRecordFailure(TraceRecordError::writeFailed);
  }
  if (!appendTraceLine(traceURL, ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                       kTraceMaximumBytes)) {
    // A failed append may have left part of a line behind, and nothing can be chained soundly
    // after that, so the campaign accepts no further events.
    terminal_ = true;
    throw TraceRecordFailure(TraceRecordError::writeFailed);
  }
  // Moved on only after the line was synchronized, so the next line names one that is in the file.
  previousEventSHA256_ = std::move(eventSHA256);
}

bool SignedAppObserverV2Campaign::recordActive(SignedAppObserverV2EventName event,
                                               std::optional<SignedAppObserverV2SourceClass> sourceClass,
                                               const SignedAppObserverV2Attributes& attributes,
                                               bool permitProcessScenario) {
  // One reading serves both the choice of window and the stamp, so a line's time cannot fall
  // outside the window it was chosen for.
  const std::uint64_t now = monotonicNow();
  // Takes and releases the mutex before record takes it again; holding it across both would
  // deadlock.
  const auto start = scheduleStartedMonotonicNanoseconds();
  if (!start) return false;
  // The clock is read before the start, so another thread may fix a later start in between; the
  // clamp keeps the unsigned difference from wrapping. Division rounds down: 2,999,999 ns count as
  // 2 ms.
  const auto elapsed = now < *start ? std::int64_t{0} : static_cast<std::int64_t>((now - *start) / 1'000'000);
  const std::string* active = nullptr;
  int count = 0;
  for (const auto& [scenarioID, rule] : rules) {
    if (rule.availability != "observed" && rule.availability != "synthetic_independent") continue;
    if (rule.targetKind == "process" && !permitProcessScenario) continue;
    // The end is excluded, so where one window ends at 1000 and the next starts there, an elapsed
    // 1000 belongs to the second alone.
    if (elapsed < rule.startOffsetMilliseconds || elapsed >= rule.endOffsetMilliseconds) continue;
    active = &scenarioID;
    ++count;
  }
  // load refused overlapping windows, so in practice a count other than 1 means a gap or a
  // filtered scenario. The test also guards the pointer below, which is null at 0.
  if (count != 1) return false;
  record(*active, event, sourceClass, rules.at(*active).correlationID, attributes, now);
  return true;
}

void SignedAppObserverV2Campaign::recordLaunchLifecycle() {
  std::uint64_t start = 0;
  {
    // Test and assignment share one lock, so two simultaneous calls cannot both fix a start. The
    // block must end before the loop, because record locks the same mutex.
    const std::lock_guard guard(lock_);
    if (scheduleStartedMonotonicNanoseconds_) throw TraceRecordFailure(TraceRecordError::terminal);
    start = monotonicNow();
    // Set even if no lifecycle scenario is observed, and kept if a line below fails, so the call
    // cannot be repeated.
    scheduleStartedMonotonicNanoseconds_ = start;
  }
  // The first line carries the very reading that fixed the schedule start: the runner learns the start from it
  // and hands it to the text fixture, whose ready file must name it exactly.
  std::optional<std::uint64_t> firstStamp = start;
  for (const std::string_view scenarioID : SignedAppObserverV2Campaign::kLifecycleScenarios) {
    const auto rule = rules.find(std::string(scenarioID));
    if (rule == rules.end() || rule->second.availability != "observed") continue;
    // The exchange hands out the start once and leaves nothing behind, so the first observed
    // scenario gets it and the later ones a new reading. If "campaign-binding" is not observed,
    // "restart-pre" carries the start instead.
    record(scenarioID, SignedAppObserverV2EventName::qaReady, std::nullopt, rule->second.correlationID, {},
           std::exchange(firstStamp, std::nullopt).value_or(monotonicNow()));
    if (scenarioID == "restart-post") {
      record(scenarioID, SignedAppObserverV2EventName::appRestart, std::nullopt, rule->second.correlationID, {},
             monotonicNow());
    }
  }
}

bool SignedAppObserverV2Campaign::recordVisibleResultSlip() {
  SignedAppObserverV2Attributes attributes;
  attributes.visible = true;
  return recordActive(SignedAppObserverV2EventName::resultSlipVisible, std::nullopt, attributes, true);
}

std::string SignedAppObserverV2Campaign::focusedTargetDigest(std::int64_t processID, std::string_view applicationID,
                                                             std::string_view role, std::string_view subrole) {
  return qa::identityDigest(qa::labels::observerTarget, {std::to_string(processID), applicationID, role, subrole});
}

std::string SignedAppObserverV2Campaign::focusedValueDigest(std::string_view text) {
  return qa::identityDigest(qa::labels::observerValue, {text});
}

std::optional<SignedAppObserverV2Campaign::FocusedTarget> SignedAppObserverV2Campaign::focusedTarget(
    AccessibilityBackend& accessibility) {
  const auto application = accessibility.frontmostApplication();
  if (!application) return std::nullopt;
  const AccessibilityElementRef element = accessibility.focusedElement(application->pid);
  if (!element) return std::nullopt;
  const std::string role = accessibility.role(*element).value_or("");
  const auto count = accessibility.characterCount(*element);
  if (!count || *count < 0) return std::nullopt;
  // A count of zero needs no range read and still yields a target; a failed read of a longer text
  // yields none.
  const auto text = *count == 0 ? std::optional<std::string>("") : accessibility.stringForRange(*element, {0, *count});
  if (!text) return std::nullopt;
  return FocusedTarget{focusedTargetDigest(application->pid, application->bundleID.value_or(""), role, ""),
                       focusedValueDigest(*text)};
}

void SignedAppObserverV2Campaign::setFocusedTargetReader(FocusedTargetReader reader) {
  // Not guarded by lock_, so it must not run while another thread is inside
  // recordActiveTextReceipt.
  focusedTargetReader_ = std::move(reader);
}

bool SignedAppObserverV2Campaign::recordActiveTextReceipt(bool mutated, bool success,
                                                          std::optional<SignedAppObserverV2TextStatus> status) {
  using Status = SignedAppObserverV2TextStatus;
  SignedAppObserverV2Attributes attributes;
  if (success) {
    // A success may leave the status out or give delivered; both are recorded as delivered. This
    // check throws before the reader is called.
    if (!mutated || (status && *status != Status::delivered)) throw TraceRecordFailure(TraceRecordError::invalidAttributes);
    // Read before the mutex is taken: the desktop's accessibility calls may wait.
    const auto target = focusedTargetReader_ ? focusedTargetReader_() : std::nullopt;
    // Without a reader or a focused element there is no proof, so the success is left unrecorded
    // and not written without digests. recordActive reads the clock only after this, so a slow
    // read can move the receipt into a later window.
    if (!target) return false;
    attributes.mutated = true;
    attributes.statusCode = std::string(rawValue(Status::delivered));
    attributes.success = true;
    attributes.targetDigest = target->targetDigest;
    attributes.valueDigest = target->valueDigest;
  } else {
    // A failure reported as delivered contradicts itself and is dropped like one with no status:
    // it returns false, whereas a contradictory success throws.
    if (!status || *status == Status::delivered) return false;
    attributes.mutated = mutated;
    attributes.statusCode = std::string(rawValue(*status));
    attributes.success = false;
  }
  return recordActive(SignedAppObserverV2EventName::textReceipt, std::nullopt, attributes, false);
}

}  // namespace roridud
