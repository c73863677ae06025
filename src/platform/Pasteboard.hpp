#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bytes.hpp"

namespace roridud {

// Why the clipboard could not be read whole within its bounds.
enum class PasteboardReadFailure {
  unavailable,
  changedDuringRead,
  tooManyTypes,
  typeNameTooLarge,
  representationUnavailable,
  representationTooLarge,
  totalSizeExceeded,
  timedOut,
};

// The general clipboard as a list of items, each holding representations keyed by type. The change count
// moves with every change of owner or contents, ours or anyone else's.
// Threading: every method may be called from any thread; an adapter serializes on its own connection, so callers
// need no hop to a particular thread.
class Pasteboard {
 public:
  using Item = std::map<std::string, Bytes>;
  static constexpr std::string_view kPlainTextType = "text/plain;charset=utf-8";
  static constexpr std::string_view kGeneralName = "CLIPBOARD";
  // The marker convention's type for contents that clipboard history must leave out.
  static constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";

  virtual ~Pasteboard() = default;
  [[nodiscard]] virtual std::int64_t changeCount() = 0;
  // The name under which another process opens this same clipboard (on X11 the selection's atom name).
  [[nodiscard]] virtual std::string name() = 0;
  // Empties the clipboard and takes it over; answers the change count that this produced.
  virtual std::int64_t clearContents() = 0;
  [[nodiscard]] virtual bool setString(std::string_view text, std::string_view type) = 0;
  [[nodiscard]] virtual bool writeItems(const std::vector<Item>& items) = 0;
  [[nodiscard]] virtual std::vector<Item> items() = 0;
  [[nodiscard]] virtual std::optional<std::string> string(std::string_view type) = 0;
  // Whether the owner of the current contents did not answer in time when it was last asked, and has neither
  // changed nor answered since: its contents cannot be read now, and waiting for them again would only repeat
  // the wait. Any writer may still take the clipboard over.
  [[nodiscard]] virtual bool ownerUnresponsive() = 0;
  // Asks the desktop's clipboard manager, when one runs, to keep a copy of the contents this process owns, so
  // that they outlive it; false when there is none, nothing is ours, or the contents are concealed or transient.
  // Does not wait for the manager, which then owns the clipboard (its change count moves).
  virtual bool handOverToClipboardManager() = 0;
  // Calls `read` once, when a client of process `readerPid` has been handed the data of the contents at
  // `changeCount` (their list of types is not their data), or when those contents left the clipboard and nobody
  // can read them any more. False when this clipboard cannot tell who reads it: it then never calls. A new watch
  // replaces the one before. `read` runs on the adapter's own thread or the writer's, with no lock of it held.
  virtual bool watchRead(std::int64_t changeCount, std::int32_t readerPid, std::function<void()> read) = 0;

  struct Contents {
    std::int64_t changeCount = 0;
    std::vector<Item> items;
  };
  // Every item at one change count, or why that could not be had before `deadline`. An adapter whose owners
  // render data on request bounds what it reads; this default reads the items between two change counts.
  [[nodiscard]] virtual std::variant<Contents, PasteboardReadFailure> readContents(
      std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    Contents contents{changeCount(), items()};
    if (changeCount() != contents.changeCount) return PasteboardReadFailure::changedDuringRead;
    return contents;
  }
};

}  // namespace roridud
