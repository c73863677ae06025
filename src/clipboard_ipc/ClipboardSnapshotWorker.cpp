#include "clipboard_ipc/ClipboardSnapshotWorker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include "base/Base64.hpp"
#include "base/Text.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireCodec.hpp"

namespace roridud {

namespace {

using WorkerLimits = ClipboardSnapshotWireLimits;
using Worker = ClipboardSnapshotWorker;

constexpr rlim_t kWorkerMemoryLimitBytes = 201'326'592;
constexpr rlim_t kWorkerProcessorSeconds = 2;

// The sanitizers map terabytes of shadow memory before main: a memory cap would stop them, not the helper.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kWorkerCapsMemory = false;
#else
constexpr bool kWorkerCapsMemory = true;
#endif

// Data and address space are best effort (Linux ignores a resident-set limit, so the address space stands in for
// it); the processor-time limit must hold before the clipboard is touched.
bool setWorkerResourceLimits() {
  if (kWorkerCapsMemory) {
    const rlimit memory{kWorkerMemoryLimitBytes, kWorkerMemoryLimitBytes};
    ::setrlimit(RLIMIT_DATA, &memory);
    ::setrlimit(RLIMIT_AS, &memory);
  }
  const rlimit processor{kWorkerProcessorSeconds, kWorkerProcessorSeconds};
  return ::setrlimit(RLIMIT_CPU, &processor) == 0;
}

// Standard Base64 of 1 to 4,096 bytes of UTF-8.
std::optional<std::string> workerClipboardName(std::string_view argument) {
  const auto bytes = base64::decode(argument);
  if (!bytes || bytes->empty() || bytes->size() > WorkerLimits::maximumTypeIdentifierBytes) return std::nullopt;
  std::string name = toString(*bytes);
  if (!text::isValidUtf8(name)) return std::nullopt;
  return name;
}

// An optional sign, then decimal digits only, within 64 bits, and not negative.
std::optional<std::int64_t> workerChangeCount(std::string_view argument) {
  bool negative = false;
  if (!argument.empty() && (argument.front() == '+' || argument.front() == '-')) {
    negative = argument.front() == '-';
    argument.remove_prefix(1);
  }
  if (argument.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), magnitude);
  if (error != std::errc() || end != argument.data() + argument.size()) return std::nullopt;
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (negative && magnitude != 0) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The helper's own patience with the clipboard's owner, in whole milliseconds, 1 ms to 10 minutes; absent, the
// production 10 s. The client ends the helper long before that; only a client whose own budget is longer (a test
// on a loaded machine) gives one.
std::optional<std::chrono::milliseconds> workerOwnerPatience(const std::vector<std::string>& arguments) {
  if (arguments.size() == 4) return std::chrono::milliseconds(10'000);
  const auto milliseconds = workerChangeCount(arguments[4]);
  if (!milliseconds || *milliseconds < 1 || *milliseconds > 600'000) return std::nullopt;
  return std::chrono::milliseconds(*milliseconds);
}

// The bounds again over what the source handed over, so that a source that bounds nothing cannot pass them.
bool workerEnvelopeWithinBounds(const ClipboardSnapshotWireEnvelope& envelope) {
  if (envelope.items.size() > WorkerLimits::maximumItemCount) return false;
  std::uint64_t types = 0;
  std::uint64_t bytes = 0;
  for (const auto& item : envelope.items) {
    types += item.size();
    if (item.size() > WorkerLimits::maximumTypesPerItem || types > WorkerLimits::maximumTotalTypeCount) return false;
    for (const auto& representation : item) {
      if (representation.typeIdentifier.empty() ||
          representation.typeIdentifier.size() > WorkerLimits::maximumTypeIdentifierBytes ||
          representation.data.size() > WorkerLimits::maximumBytesPerRepresentation) {
        return false;
      }
      bytes += representation.data.size();
      if (bytes > WorkerLimits::maximumTotalBytes) return false;
    }
  }
  return true;
}

int workerStatusFor(ClipboardSnapshotSource::Failure failure) {
  switch (failure) {
    case ClipboardSnapshotSource::Failure::changed:
      return Worker::changedDuringSnapshot;
    case ClipboardSnapshotSource::Failure::boundsExceeded:
      return Worker::boundExceeded;
    case ClipboardSnapshotSource::Failure::unreachable:
    case ClipboardSnapshotSource::Failure::representationUnavailable:
      break;
  }
  return Worker::representationUnavailable;
}

bool writeWholly(int output, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(output, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<Bytes> ClipboardSnapshotWorker::ProviderFixture::provideData() const {
  switch (mode_) {
    case Mode::noData:
      return std::nullopt;
    case Mode::slow:
      std::this_thread::sleep_for(std::chrono::seconds(5));
      return toBytes("late");
    case Mode::oversize:
      return Bytes(WorkerLimits::maximumBytesPerRepresentation + 1, 0xA5);
    case Mode::custom:
      return Bytes(1024, 0x5A);
  }
  return std::nullopt;
}

bool ClipboardSnapshotWorker::runIfRequested(const std::vector<std::string>& arguments, const Platform& platform) {
  if (arguments.size() < 2) return false;
  int status = 0;
  if (arguments[1] == "clipboard-provider-fixture") {
    status = runProviderFixture(arguments, platform, STDOUT_FILENO);
  } else if (arguments[1] == "snapshot") {
    status = setWorkerResourceLimits() ? runSnapshot(arguments, platform, STDOUT_FILENO) : boundExceeded;
  } else {
    return false;
  }
  // Nothing of the application was built, so there is nothing to tear down either.
  ::_exit(status);
}

int ClipboardSnapshotWorker::runSnapshot(const std::vector<std::string>& arguments, const Platform& platform,
                                         int output) {
  if (arguments.size() != 4 && arguments.size() != 5) return wrongArguments;
  const auto name = workerClipboardName(arguments[2]);
  const auto expected = workerChangeCount(arguments[3]);
  const auto patience = workerOwnerPatience(arguments);
  if (!name || !expected || !patience) return wrongArguments;

  Bytes frame;
  {
    const auto source = platform.openSource ? platform.openSource(*name, *patience) : nullptr;
    if (!source) return representationUnavailable;
    const std::int64_t before = source->changeCount();
    if (before < 0) return representationUnavailable;
    if (before != *expected) return changedDuringSnapshot;
    auto read = source->read();
    if (const auto* failure = std::get_if<ClipboardSnapshotSource::Failure>(&read)) return workerStatusFor(*failure);
    auto& envelope = std::get<ClipboardSnapshotWireEnvelope>(read);
    if (envelope.changeCount != *expected) return changedDuringSnapshot;
    if (!workerEnvelopeWithinBounds(envelope)) return boundExceeded;
    try {
      frame = ClipboardSnapshotWireCodec::encode(envelope);
    } catch (const Error<ClipboardSnapshotWireError>&) {
      return outputFailed;  // e.g. one type twice in one item: never a partial or repaired frame
    }
  }
  if (!writeWholly(output, frame) || ::close(output) != 0) return outputFailed;
  return succeeded;
}

int ClipboardSnapshotWorker::runProviderFixture(const std::vector<std::string>& arguments, const Platform& platform,
                                                int output) {
  if (arguments.size() != 4) return wrongArguments;
  const auto name = workerClipboardName(arguments[2]);
  if (!name || !name->starts_with(fixtureNamePrefix)) return wrongArguments;
  const auto mode = fromRawValue<ProviderFixture::Mode>(arguments[3]);
  if (!mode) return wrongArguments;

  const ProviderFixture fixture(*mode);
  const auto owner = platform.makeFixtureOwner ? platform.makeFixtureOwner() : nullptr;
  if (!owner) return representationUnavailable;
  (void)owner->serve(
      *name, std::string(ProviderFixture::lazyType), [&fixture] { return fixture.provideData(); },
      [output](std::int64_t changeCount) {
        const std::string line = "READY " + std::to_string(changeCount) + "\n";
        (void)writeWholly(output, asBytes(line));
        ::close(output);
      });
  return representationUnavailable;
}

}  // namespace roridud
