#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace roridud {

// Why the selection could not be read whole.
enum class X11SelectionReadFailure {
  displayUnavailable,          // no connection to the X server
  changedDuringRead,           // another owner took the selection, or the owner re-took it, while it was read
  tooManyTypes,                // the owner offers more targets than the limit
  typeNameTooLarge,            // a target's name is empty, longer than the limit or holds U+001F
  representationUnavailable,   // the owner refused to convert a target it offers
  representationTooLarge,      // one target's data is over the limit
  totalSizeExceeded,           // all targets' data together are over the limit
  timedOut,                    // the owner did not answer before the deadline
};

// One moment of the selection: every data target of its owner, in the order the owner lists them. X11 has one
// owner per selection, so this is at most one item of many representations.
struct X11SelectionContents {
  std::int64_t changeCount = 0;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> representations;

  // An owner that offers no data holds no item, exactly like a clipboard nobody owns: every reader of the
  // selection (this process's clipboard and the snapshot helper) must see one and the same empty clipboard, or a
  // restore of "nothing" could never be verified.
  [[nodiscard]] bool holdsItem() const { return !representations.empty(); }
};

// Reads a selection (CLIPBOARD by default) of another client with plain xcb: no toolkit, so a short-lived helper
// process can use it under tight resource limits.
//
// The change count is what every process computes alike from the server's state: zero while nobody owns the
// selection, else the owner's answer to the TIMESTAMP target (the time it took ownership, zero when it does not
// answer one) shifted above the owner window's 29-bit XID. A new owner, or the same owner taking the selection
// again, gives a new count. XFixes selection events tell this reader when to ask the owner again; between them
// the last answer stands, so reading the count costs one round trip to the server. An owner that does not answer
// in time is remembered as unresponsive until it changes or answers again: it costs one wait, not one per read.
// Threading: not thread-safe; the owner serializes calls (one thread, or its own mutex).
class X11SelectionReader {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  struct Limits {
    std::size_t maximumTypes = 32;
    std::size_t maximumTypeNameBytes = 4096;
    std::size_t maximumRepresentationBytes = 8u * 1024 * 1024;
    std::size_t maximumTotalBytes = 32u * 1024 * 1024;
  };

  // An empty display means $DISPLAY.
  explicit X11SelectionReader(std::string display = {}, std::string selection = "CLIPBOARD");
  ~X11SelectionReader();
  X11SelectionReader(const X11SelectionReader&) = delete;
  X11SelectionReader& operator=(const X11SelectionReader&) = delete;

  // Whether the server is reachable, reconnecting if the connection broke.
  [[nodiscard]] bool connect();

  // -1 when the server cannot be reached; a count this never yields otherwise.
  [[nodiscard]] std::int64_t changeCount(Deadline deadline);

  // Every data target of the current owner, each bounded by `limits`, consistent for one change count.
  [[nodiscard]] std::variant<X11SelectionContents, X11SelectionReadFailure> read(Deadline deadline,
                                                                               const Limits& limits);
  [[nodiscard]] std::variant<X11SelectionContents, X11SelectionReadFailure> read(Deadline deadline) {
    return read(deadline, Limits{});
  }

  // Whether the current owner let a conversion time out and has neither changed nor answered since: reads of its
  // contents fail at once until then.
  [[nodiscard]] bool ownerUnresponsive();

  // One target's data, or nullopt when the owner refuses it, is gone or is known to be unresponsive.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> readTarget(const std::string& target, Deadline deadline,
                                                                    std::size_t maximumBytes = 8u * 1024 * 1024);

  // A current server timestamp, taken from a property change on this reader's window, for a client that is
  // about to take a selection.
  [[nodiscard]] std::optional<std::uint32_t> serverTime(Deadline deadline);

  // How one representation is named in a snapshot: the target alone when the owner answered with a property of
  // that very type in 8-bit units (nearly always), else the target, U+001F, the property type's name and, for
  // 16- or 32-bit units, U+001F and the unit size. So the type that TEXT was answered with (COMPOUND_TEXT, STRING
  // or UTF8_STRING) goes through the helper's frame, whose representations carry a name and bytes only, and comes
  // back unchanged when the snapshot is restored. A target whose name holds U+001F is refused.
  struct Representation {
    std::string target;
    std::string type;
    std::uint8_t format = 8;
  };
  [[nodiscard]] static std::string representationName(std::string_view target, std::string_view type,
                                                      std::uint8_t format);
  [[nodiscard]] static Representation parseRepresentationName(std::string_view name);

  // The change count an owner window taking the selection at `timestamp` is seen with.
  [[nodiscard]] static std::int64_t changeCountOf(std::uint32_t ownerWindow, std::uint32_t timestamp);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
