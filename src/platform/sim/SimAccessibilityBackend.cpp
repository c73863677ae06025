/*
 * Answers accessibility queries from a map of nodes keyed by id. The elements handed out carry
 * only that id, so each query looks the node up again and sees what the test last set, not the
 * state when the element was obtained. Attribute reads work on a copy of the node taken under the
 * lock, while setSelectedTextRange and replaceSelectedText change the stored node in place. Text
 * positions and lengths count UTF-16 units throughout; text is converted to and from UTF-8 only at
 * the interface.
 */
#include "platform/sim/SimAccessibilityBackend.hpp"

#include <functional>

#include "base/Text.hpp"

namespace roridud {

namespace {
class SimAccessibilityElement final : public AccessibilityElement {
 public:
  explicit SimAccessibilityElement(std::int64_t id) : id_(id) {}
  std::int64_t identityHash() const override { return id_; }
  bool isSameElement(const AccessibilityElement& other) const override {
    // An element of another backend is never the same one, even if its identity hash happens to
    // equal this id.
    const auto* sim = dynamic_cast<const SimAccessibilityElement*>(&other);
    return sim != nullptr && sim->id_ == id_;
  }

 private:
  std::int64_t id_;
};
}  // namespace

void SimAccessibilityBackend::setNode(std::int64_t id, Node node) {
  std::lock_guard lock(mutex_);
  nodes_[id] = std::move(node);
}

void SimAccessibilityBackend::updateNode(std::int64_t id, const std::function<void(Node&)>& change) {
  std::lock_guard lock(mutex_);
  // An unknown id gets a default node first, so this can also create one. The change runs under
  // the lock and must not call back into this backend, or it would deadlock.
  change(nodes_[id]);
}

void SimAccessibilityBackend::setFrontmost(std::optional<AccessibilityApplication> application,
                                           std::optional<std::int64_t> focusedNode) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(application);
  focused_ = focusedNode;
}

void SimAccessibilityBackend::setTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

bool SimAccessibilityBackend::isTrusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

std::optional<AccessibilityApplication> SimAccessibilityBackend::frontmostApplication() {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

AccessibilityElementRef SimAccessibilityBackend::focusedElement(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Focus belongs to the frontmost application only: another pid gets null, and so does a focused
  // id that has no node yet.
  if (!frontmost_ || frontmost_->pid != pid || !focused_ || !nodes_.contains(*focused_)) return nullptr;
  return std::make_shared<SimAccessibilityElement>(*focused_);
}

// Returns a copy so that callers can read several attributes from one consistent state after the
// lock is released. Callers must not already hold `mutex_`; the methods that write therefore
// search the map themselves.
std::optional<SimAccessibilityBackend::Node> SimAccessibilityBackend::nodeOf(const AccessibilityElement& element) {
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(element.identityHash());
  if (found == nodes_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> SimAccessibilityBackend::role(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  return node ? node->role : std::nullopt;
}

std::optional<AccessibilityTextRange> SimAccessibilityBackend::selectedTextRange(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  return node ? node->selectedRange : std::nullopt;
}

AccessibilityElementRef SimAccessibilityBackend::window(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  if (!node || !node->window) return nullptr;
  // The window id is not looked up here; if it names no node, the attributes of the returned
  // element read as unavailable.
  return std::make_shared<SimAccessibilityElement>(*node->window);
}

std::optional<std::string> SimAccessibilityBackend::document(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  return node ? node->document : std::nullopt;
}

std::optional<std::string> SimAccessibilityBackend::title(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  return node ? node->title : std::nullopt;
}

std::optional<std::int64_t> SimAccessibilityBackend::characterCount(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  if (!node || !node->text) return std::nullopt;
  // UTF-16 units, not characters: an emoji outside the basic plane counts as 2.
  return static_cast<std::int64_t>(node->text->size());
}

std::optional<std::string> SimAccessibilityBackend::stringForRange(const AccessibilityElement& element,
                                                                   AccessibilityTextRange range) {
  const auto node = nodeOf(element);
  if (!node || !node->text || range.location < 0 || range.length < 0) return std::nullopt;
  const auto end = static_cast<std::size_t>(range.location + range.length);
  // A range may end exactly at the end of the text. With 5 units, {3, 2} gives the last two and
  // {5, 0} an empty string, while {3, 3} would end at 6 and gives nothing.
  if (end > node->text->size()) return std::nullopt;
  return text::fromUtf16(std::u16string_view(*node->text).substr(static_cast<std::size_t>(range.location),
                                                                 static_cast<std::size_t>(range.length)));
}

bool SimAccessibilityBackend::setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) {
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(element.identityHash());
  // A node without a selection does not support one, so it can't gain it here. The new range is
  // stored without comparing it to the text; replaceSelectedText checks it when it is used.
  if (found == nodes_.end() || !found->second.selectedRange) return false;
  found->second.selectedRange = range;
  return true;
}

void SimAccessibilityBackend::setAfterReplace(std::function<void(Node&)> rewrite) {
  std::lock_guard lock(mutex_);
  afterReplace_ = std::move(rewrite);
}

int SimAccessibilityBackend::replaceCount() {
  std::lock_guard lock(mutex_);
  return replaceCount_;
}

bool SimAccessibilityBackend::isSelectedTextSettable(const AccessibilityElement& element) {
  const auto node = nodeOf(element);
  return node && node->selectedTextSettable;
}

bool SimAccessibilityBackend::replaceSelectedText(const AccessibilityElement& element, std::string_view text) {
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(element.identityHash());
  if (found == nodes_.end()) return false;
  Node& node = found->second;
  if (!node.selectedTextSettable || !node.text || !node.selectedRange) return false;
  // Copies of the old range, still needed for the caret after the text has changed.
  const auto [location, length] = *node.selectedRange;
  if (location < 0 || length < 0 || static_cast<std::size_t>(location + length) > node.text->size()) return false;
  const std::u16string inserted = text::toUtf16(text);
  node.text->replace(static_cast<std::size_t>(location), static_cast<std::size_t>(length), inserted);
  // The selection collapses to a caret behind the inserted text. Replacing {6, 5} in "hello world"
  // with "you" gives "hello you" and the caret {9, 0}.
  node.selectedRange = AccessibilityTextRange{location + static_cast<std::int64_t>(inserted.size()), 0};
  ++replaceCount_;
  // Runs last so that the hook sees the new text and caret and can override both. The replacement
  // still counts and reports success, whatever the hook leaves behind.
  if (afterReplace_) afterReplace_(node);
  return true;
}

}  // namespace roridud
