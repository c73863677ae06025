#pragma once

#include <functional>
#include <mutex>

#include "platform/Pasteboard.hpp"

namespace roridud {

// An in-memory clipboard for tests. `beforeWrite` runs before every write (setString, writeItems), so a test can
// act as another application changing the clipboard at that moment. As on a real clipboard, only the last one to
// clear it may write: a write after another application took it over fails.
// Threading: `mutex_` guards the contents; any thread. The hook runs without the lock held.
class SimPasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override;
  std::int64_t clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool writeItems(const std::vector<Item>& items) override;
  std::vector<Item> items() override;
  std::optional<std::string> string(std::string_view type) override;
  // One clipboard in one process: it has the general name, its owner always answers, no manager keeps it after
  // the process, and it cannot tell who reads it.
  [[nodiscard]] std::string name() override { return std::string(kGeneralName); }
  [[nodiscard]] bool ownerUnresponsive() override { return false; }
  bool handOverToClipboardManager() override { return false; }
  bool watchRead(std::int64_t /*changeCount*/, std::int32_t /*readerPid*/, std::function<void()> /*read*/) override {
    return false;
  }

  // Another application replacing the contents.
  void replaceByOtherApplication(std::vector<Item> items);
  void setBeforeWrite(std::function<void()> hook);
  // The next `count` writes fail.
  void failNextWrites(int count);

 private:
  std::function<void()> takeHook();

  std::mutex mutex_;
  std::int64_t changeCount_ = 1;
  std::vector<Item> items_;
  std::function<void()> beforeWrite_;
  int failingWrites_ = 0;
  std::int64_t ownedChangeCount_ = -1;
};

}  // namespace roridud
