#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Pasteboard.hpp"

namespace roridud {

// The clipboard as the X11 CLIPBOARD selection. Reading goes through X11SelectionReader (every data target of
// the owner, bounded, at one change count). Writing takes the selection with a fresh owner window at a fresh
// server time, so every clear gives a change count no earlier one had, and serves the conversions from a thread
// of this adapter, in parts (INCR) when the data is larger than one request may carry.
//
// One selection is one item: writing several items offers their types together, the first item's bytes winning
// for a target that repeats. A representation's name may carry the X11 property type and unit size it is served
// with (X11SelectionReader::representationName), so a snapshot of another owner is put back type for type. Contents marked concealed also offer "x-kde-passwordManagerHint" = "secret", so that
// clipboard managers leave them out of their history. A text set for the plain-text type is also offered as
// UTF8_STRING, STRING (Latin-1), TEXT and text/plain, the targets other X clients ask for; what we add for others
// is not part of what this adapter reads back of its own contents, so a text reads back as the one text written.
// Contents we own outlive us only in a clipboard manager: a restore hands them over at once, and destroying this
// adapter (a clean exit) hands over whatever we still own and waits up to 2 s for the manager to take it; concealed
// or transient contents never are. Without a manager they end with the process, as any X11 owner's do.
// Threading: `Impl::readerMutex` guards the reading connection, `Impl::stateMutex` what is offered; the serving
// thread ("x11-clipboard") owns the serving connection's events. Every method may be called from any thread.
class X11Pasteboard final : public Pasteboard {
 public:
  static constexpr std::string_view kPasswordManagerHintType = "x-kde-passwordManagerHint";

  // An empty display means $DISPLAY.
  explicit X11Pasteboard(std::string display = {});
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  std::int64_t changeCount() override;
  // The CLIPBOARD selection, the one every X client's copy and paste uses.
  [[nodiscard]] std::string name() override { return std::string(kGeneralName); }
  std::int64_t clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool writeItems(const std::vector<Item>& items) override;
  std::vector<Item> items() override;
  std::optional<std::string> string(std::string_view type) override;
  bool ownerUnresponsive() override;
  bool handOverToClipboardManager() override;
  // Knows the reader's process when the server has X-Resource 1.2 (every local client then has one).
  bool watchRead(std::int64_t changeCount, std::int32_t readerPid, std::function<void()> read) override;
  std::variant<Contents, PasteboardReadFailure> readContents(std::chrono::steady_clock::time_point deadline) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
