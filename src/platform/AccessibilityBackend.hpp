#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// One element of another application's accessibility tree, as the backend found it.
class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;
  // Stable for as long as the element exists; equal elements give equal hashes.
  [[nodiscard]] virtual std::int64_t identityHash() const = 0;
  [[nodiscard]] virtual bool isSameElement(const AccessibilityElement& other) const = 0;
};

using AccessibilityElementRef = std::shared_ptr<const AccessibilityElement>;

// A text range in UTF-16 code units, as the backend read it: the values are not checked here.
struct AccessibilityTextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  friend bool operator==(const AccessibilityTextRange&, const AccessibilityTextRange&) = default;
};

struct AccessibilityApplication {
  std::int32_t pid = 0;
  // The application's stable identifier; on Linux the resolved path of its executable. Absent when unknown.
  std::optional<std::string> bundleID;
};

// The accessibility interface of the desktop: the frontmost application, its focused element and the text
// attributes of elements. Role names are the ones the feature code compares: "AXTextArea" (multi-line text),
// "AXTextField" (single-line), "AXSecureTextField" (password), "AXComboBox", "AXWebArea" and the backend's own
// names for the rest. Every call to another application is bounded by kMessagingTimeout and answers
// nullopt/nullptr/false on a timeout or any error.
// Threading: every method may be called from any thread.
class AccessibilityBackend {
 public:
  static constexpr std::chrono::milliseconds kMessagingTimeout{400};

  virtual ~AccessibilityBackend() = default;

  // Whether this process may read other applications' accessibility trees at all.
  [[nodiscard]] virtual bool isTrusted() = 0;
  // Asks the desktop to expose applications' accessibility trees, as an assistive tool does when it starts (the
  // system prompt of the trust question); answers whether they are exposed now.
  [[nodiscard]] virtual bool requestTrust() = 0;
  [[nodiscard]] virtual std::optional<AccessibilityApplication> frontmostApplication() = 0;
  [[nodiscard]] virtual AccessibilityElementRef focusedElement(std::int32_t pid) = 0;
  [[nodiscard]] virtual std::optional<std::string> role(const AccessibilityElement& element) = 0;
  [[nodiscard]] virtual std::optional<AccessibilityTextRange> selectedTextRange(const AccessibilityElement& element) = 0;
  [[nodiscard]] virtual AccessibilityElementRef window(const AccessibilityElement& element) = 0;
  [[nodiscard]] virtual std::optional<std::string> document(const AccessibilityElement& element) = 0;
  [[nodiscard]] virtual std::optional<std::string> title(const AccessibilityElement& element) = 0;
  // In UTF-16 code units.
  [[nodiscard]] virtual std::optional<std::int64_t> characterCount(const AccessibilityElement& element) = 0;
  [[nodiscard]] virtual std::optional<std::string> stringForRange(const AccessibilityElement& element,
                                                                  AccessibilityTextRange range) = 0;
  [[nodiscard]] virtual bool setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) = 0;
  // Whether the element's selected text can be replaced (an editable text element).
  [[nodiscard]] virtual bool isSelectedTextSettable(const AccessibilityElement& element) = 0;
  // Replaces the selected text with `text` (the caret then normally sits right after it); false when refused.
  // Nothing is implied by true beyond the element accepting the request: callers read the text back.
  [[nodiscard]] virtual bool replaceSelectedText(const AccessibilityElement& element, std::string_view text) = 0;
};

}  // namespace roridud
