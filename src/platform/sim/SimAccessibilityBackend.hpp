#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AccessibilityBackend.hpp"

namespace roridud {

// An in-memory accessibility tree for tests: applications with elements whose attributes a test sets and
// changes. An attribute left unset reads as unavailable.
// Threading: `mutex_` guards the tree; any thread.
class SimAccessibilityBackend final : public AccessibilityBackend {
 public:
  struct Node {
    std::optional<std::string> role;
    std::optional<AccessibilityTextRange> selectedRange;
    std::optional<std::int64_t> window;  // id of the window node
    std::optional<std::string> document;
    std::optional<std::string> title;
    std::optional<std::u16string> text;
    bool selectedTextSettable = false;
  };

  // Nodes are named by ids the test picks; an element's identity hash is its id.
  void setNode(std::int64_t id, Node node);
  void updateNode(std::int64_t id, const std::function<void(Node&)>& change);
  void setFrontmost(std::optional<AccessibilityApplication> application, std::optional<std::int64_t> focusedNode);
  void setTrusted(bool trusted);
  // Runs, under the tree's lock, on the node just written by replaceSelectedText: an application that
  // rewrites what it was given (autocorrection) or moves the caret.
  void setAfterReplace(std::function<void(Node&)> rewrite);
  [[nodiscard]] int replaceCount();

  bool isTrusted() override;
  // No desktop switch to turn on: the scripted trust is all there is.
  bool requestTrust() override { return isTrusted(); }
  std::optional<AccessibilityApplication> frontmostApplication() override;
  AccessibilityElementRef focusedElement(std::int32_t pid) override;
  std::optional<std::string> role(const AccessibilityElement& element) override;
  std::optional<AccessibilityTextRange> selectedTextRange(const AccessibilityElement& element) override;
  AccessibilityElementRef window(const AccessibilityElement& element) override;
  std::optional<std::string> document(const AccessibilityElement& element) override;
  std::optional<std::string> title(const AccessibilityElement& element) override;
  std::optional<std::int64_t> characterCount(const AccessibilityElement& element) override;
  std::optional<std::string> stringForRange(const AccessibilityElement& element, AccessibilityTextRange range) override;
  bool setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) override;
  bool isSelectedTextSettable(const AccessibilityElement& element) override;
  bool replaceSelectedText(const AccessibilityElement& element, std::string_view text) override;

 private:
  std::optional<Node> nodeOf(const AccessibilityElement& element);

  std::mutex mutex_;
  bool trusted_ = true;
  std::optional<AccessibilityApplication> frontmost_;
  std::optional<std::int64_t> focused_;
  std::map<std::int64_t, Node> nodes_;
  std::function<void(Node&)> afterReplace_;
  int replaceCount_ = 0;
};

}  // namespace roridud
