/*
 * Keeps clipboard items in memory and decides by change count who may write. clearContents raises
 * the count and remembers it as owned; a write succeeds only while the two still match, so a
 * caller must clear before its first write. replaceByOtherApplication raises the count alone,
 * which ends that ownership.
 */
#include "platform/sim/SimPasteboard.hpp"

#include <algorithm>
#include <utility>

namespace roridud {

std::int64_t SimPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::int64_t SimPasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  // From the initial count 1 this makes both 2; another application then moves the count to 3, and
  // writes fail until the next clear.
  ownedChangeCount_ = ++changeCount_;
  return changeCount_;
}

std::function<void()> SimPasteboard::takeHook() {
  std::lock_guard lock(mutex_);
  // A copy: the hook stays installed and runs again before the next write.
  return beforeWrite_;
}

bool SimPasteboard::setString(std::string_view text, std::string_view type) {
  if (auto hook = takeHook()) hook();
  std::lock_guard lock(mutex_);
  if (failingWrites_ > 0 || ownedChangeCount_ != changeCount_) {
    // A write refused for lost ownership also uses up a scripted failure; the floor keeps the
    // count from going negative when none was left.
    failingWrites_ = std::max(0, failingWrites_ - 1);
    return false;
  }
  // Strings of different types share the first item, whereas writeItems appends new ones.
  if (items_.empty()) items_.emplace_back();
  const ByteView bytes = asBytes(text);
  items_.front()[std::string(type)] = Bytes(bytes.begin(), bytes.end());
  return true;
}

bool SimPasteboard::writeItems(const std::vector<Item>& items) {
  if (auto hook = takeHook()) hook();
  std::lock_guard lock(mutex_);
  if (failingWrites_ > 0 || ownedChangeCount_ != changeCount_) {
    failingWrites_ = std::max(0, failingWrites_ - 1);
    return false;
  }
  items_.insert(items_.end(), items.begin(), items.end());
  return true;
}

std::vector<Pasteboard::Item> SimPasteboard::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<std::string> SimPasteboard::string(std::string_view type) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  const auto found = items_.front().find(std::string(type));
  if (found == items_.front().end()) return std::nullopt;
  return toString(found->second);
}

void SimPasteboard::replaceByOtherApplication(std::vector<Item> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++changeCount_;
}

void SimPasteboard::setBeforeWrite(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  beforeWrite_ = std::move(hook);
}

void SimPasteboard::failNextWrites(int count) {
  std::lock_guard lock(mutex_);
  failingWrites_ = count;
}

}  // namespace roridud
