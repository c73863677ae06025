#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/PasteboardSnapshot.hpp"
#include "delivery/TextInjector.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"

namespace roridud::testing {

inline constexpr const char* kTrustedEditor = "/usr/bin/trusted-editor";

// Trusts kTrustedEditor; answers the scripted digests in turn, then the last one again.
class ScriptedCodeIdentityInspector final : public CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>& bundleID) const override {
    return bundleID && *bundleID == kTrustedEditor;
  }
  std::optional<std::string> identityDigest(std::int32_t) const override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (digests_.size() > 1) {
      auto next = digests_.front();
      digests_.pop_front();
      return next;
    }
    return digests_.empty() ? std::nullopt : digests_.front();
  }
  void script(std::deque<std::optional<std::string>> digests) {
    std::lock_guard lock(mutex_);
    digests_ = std::move(digests);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::optional<std::string>> digests_;
  mutable int calls_ = 0;
};

// Copies whatever the clipboard holds, or answers a scripted failure.
class CopyingSnapshotCapturer final : public PasteboardSnapshotCapturing {
 public:
  std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(Pasteboard& pasteboard,
                                                                                     std::uint64_t) override {
    if (failure) return *failure;
    CapturedPasteboardSnapshot captured;
    captured.changeCount = pasteboard.changeCount();
    captured.snapshot.items = pasteboard.items();
    return captured;
  }
  std::optional<PasteboardSnapshotCaptureFailure> failure;
};

// Records where the keystroke went; `onPost` plays the target application receiving it.
class HookedPasteEventPoster final : public TextPasteEventPosting {
 public:
  bool postPaste(std::int32_t pid) override {
    postedTo.push_back(pid);
    if (onPost) onPost();
    return succeeds;
  }
  std::vector<std::int32_t> postedTo;
  std::function<void()> onPost;
  bool succeeds = true;
};

// One application (pid 4242) whose focused text element 99 sits in window 7.
inline void addEditorTree(SimAccessibilityBackend& backend, std::optional<std::string> bundleID,
                          std::string role = "AXTextArea") {
  SimAccessibilityBackend::Node element;
  element.role = std::move(role);
  element.selectedRange = AccessibilityTextRange{12, 0};
  element.window = 7;
  backend.setNode(99, element);
  SimAccessibilityBackend::Node window;
  window.role = "AXWindow";
  window.title = "Notes";
  backend.setNode(7, window);
  backend.setFrontmost(AccessibilityApplication{4242, std::move(bundleID)}, 99);
}

// The trusted editor's text area holding "Dear team, 👋 ok", the caret right after the emoji (UTF-16 offset 13),
// its selection settable: the target both injection paths write into.
inline void addEditorWithCaretAfterEmoji(SimAccessibilityBackend& backend) {
  addEditorTree(backend, kTrustedEditor);
  backend.updateNode(99, [](SimAccessibilityBackend::Node& node) {
    node.text = u"Dear team, \U0001F44B ok";
    node.selectedRange = AccessibilityTextRange{13, 0};
    node.document = "file:///home/user/notes.txt";
    node.selectedTextSettable = true;
  });
}

}  // namespace roridud::testing
