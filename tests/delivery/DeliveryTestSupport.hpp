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
    if (onIdentity) onIdentity();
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
  // Runs at each identity check, before it answers: a slow target's round trips.
  std::function<void()> onIdentity;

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
// An application starved of processor time misses one read's bound now and then: the sim's answers, except that
// the `nth` read (counted from 1) of the kind given to `miss` gets none.
class OneMissedReadBackend final : public AccessibilityBackend {
 public:
  enum class Read { none, focusedElement, role, selectedTextRange };
  explicit OneMissedReadBackend(SimAccessibilityBackend& sim) : sim_(sim) {}
  void miss(Read read, int nth = 1) {
    missed_ = read;
    countdown_ = nth;
  }

  bool isTrusted() override { return sim_.isTrusted(); }
  bool requestTrust() override { return sim_.requestTrust(); }
  std::optional<AccessibilityApplication> frontmostApplication() override {
    ++calls_;
    return sim_.frontmostApplication();
  }
  AccessibilityElementRef focusedElement(std::int32_t pid) override {
    ++calls_;
    ++focusReads_;
    return missed(Read::focusedElement) ? nullptr : sim_.focusedElement(pid);
  }
  // How often the focus was looked up: on a starved editor each lookup is a round trip.
  int focusReads() const { return focusReads_; }
  // Every question put to the target's application (the port's trust answer is this process's own): each a round
  // trip that a starved editor answers only in its turn.
  int calls() const { return calls_; }
  std::optional<std::string> role(const AccessibilityElement& element) override {
    ++calls_;
    return missed(Read::role) ? std::nullopt : sim_.role(element);
  }
  std::optional<AccessibilityTextRange> selectedTextRange(const AccessibilityElement& element) override {
    ++calls_;
    return missed(Read::selectedTextRange) ? std::nullopt : sim_.selectedTextRange(element);
  }
  AccessibilityElementRef window(const AccessibilityElement& element) override {
    ++calls_;
    return sim_.window(element);
  }
  std::optional<std::string> document(const AccessibilityElement& element) override {
    ++calls_;
    return sim_.document(element);
  }
  std::optional<std::string> title(const AccessibilityElement& element) override {
    ++calls_;
    return sim_.title(element);
  }
  std::optional<std::int64_t> characterCount(const AccessibilityElement& element) override {
    ++calls_;
    return sim_.characterCount(element);
  }
  std::optional<std::string> stringForRange(const AccessibilityElement& element, AccessibilityTextRange range) override {
    ++calls_;
    return sim_.stringForRange(element, range);
  }
  bool setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) override {
    ++calls_;
    return sim_.setSelectedTextRange(element, range);
  }
  bool isSelectedTextSettable(const AccessibilityElement& element) override {
    ++calls_;
    return sim_.isSelectedTextSettable(element);
  }
  bool replaceSelectedText(const AccessibilityElement& element, std::string_view text) override {
    ++calls_;
    return sim_.replaceSelectedText(element, text);
  }

 private:
  bool missed(Read read) {
    if (missed_ != read || --countdown_ != 0) return false;
    missed_ = Read::none;
    return true;
  }
  SimAccessibilityBackend& sim_;
  Read missed_ = Read::none;
  int countdown_ = 0;
  int focusReads_ = 0;
  int calls_ = 0;
};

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
