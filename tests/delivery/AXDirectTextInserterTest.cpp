#include "delivery/AXDirectTextInserter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "DeliveryTestSupport.hpp"
#include "base/async/ManualClock.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Kind = AXDirectTextInsertionResult::Kind;

// The editor's text area holds "Dear team, 👋 ok" with the caret right after the emoji (UTF-16 offset 13).
class AXDirectTextInserterTest : public ::testing::Test {
 public:
  AXDirectTextInserterTest() {
    testing::addEditorWithCaretAfterEmoji(backend);
    codeInspector.script({"digest-a"});
  }

  TextInsertionAnchorDescriptor anchor() {
    const auto target = TargetFingerprint::capture(backend, codeInspector);
    EXPECT_TRUE(target);
    const auto captured = AXTextInsertionAnchorInspector(backend, codeInspector).captureAnchor(*target);
    EXPECT_TRUE(captured);
    return *captured;
  }
  AXDirectTextInsertionResult insert(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                     TextDeliveryTransactionContext* transaction = nullptr) {
    return inserter.insert(text, descriptor, transaction);
  }
  std::u16string editorText() {
    std::u16string text;
    backend.updateNode(99, [&](SimAccessibilityBackend::Node& node) { text = node.text.value_or(u""); });
    return text;
  }
  // The same editor's focus moves to another, empty text area in the same window.
  void focusAnotherTextArea() {
    SimAccessibilityBackend::Node other;
    other.role = "AXTextArea";
    other.window = 7;
    other.text = u"";
    other.selectedRange = AccessibilityTextRange{0, 0};
    other.selectedTextSettable = true;
    backend.setNode(100, other);
    backend.setFrontmost(AccessibilityApplication{4242, testing::kTrustedEditor}, 100);
  }
  std::shared_ptr<TextDeliveryTransactionContext> transaction() {
    return std::make_shared<TextDeliveryTransactionContext>(
        static_cast<std::uint64_t>((clock.uptime() + 2s).count()), [] { return true; }, clock);
  }

  SimAccessibilityBackend backend;
  testing::ScriptedCodeIdentityInspector codeInspector;
  ManualClock clock;
  SystemAXDirectTextMutationDriver driver{backend, codeInspector, clock,
                                          [this](std::chrono::nanoseconds span) { clock.advance(span); }};
  int secureCalls = 0;
  int secureAtCall = -1;
  std::function<void(int)> onSecureProbe;
  AXDirectTextInserter inserter{driver, [this] { return backend.isTrusted(); }, [this] {
                                  ++secureCalls;
                                  if (onSecureProbe) onSecureProbe(secureCalls);
                                  return secureCalls == secureAtCall;
                                }};
};

TEST_F(AXDirectTextInserterTest, InsertsAfterAnEmojiAndProvesItByReadingBackTextAndCaret) {
  const auto descriptor = anchor();
  const auto result = insert("hello", descriptor);
  EXPECT_EQ(result.kind, Kind::inserted);
  ASSERT_TRUE(result.mutationAnchor);
  EXPECT_EQ(result.mutationAnchor->selectionDescriptor(), "location:13;length:0;element:99");
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");

  auto leased = transaction();
  const auto second = insert("!", anchor(), leased.get());
  EXPECT_EQ(second.kind, Kind::inserted);
  EXPECT_TRUE(leased->mutationAttempted());
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello! ok");
}

TEST_F(AXDirectTextInserterTest, InsertingAtTheEndOfTheDocumentIsReady) {
  backend.updateNode(99, [](SimAccessibilityBackend::Node& node) { node.selectedRange = AccessibilityTextRange{16, 0}; });
  EXPECT_EQ(driver.preflight("more", anchor()), AXDirectTextPreflight::ready);
}

// Whichever single read of the focus, role or selection goes unanswered during a leased insertion, the text is
// written once and proven: an editor starved of processor time is not a changed target.
TEST_F(AXDirectTextInserterTest, AnyOneUnansweredReadDuringTheInsertionStillWritesOnce) {
  using Read = testing::OneMissedReadBackend::Read;
  testing::OneMissedReadBackend slow(backend);
  SystemAXDirectTextMutationDriver slowDriver{slow, codeInspector, clock,
                                              [this](std::chrono::nanoseconds span) { clock.advance(span); }};
  AXDirectTextInserter slowInserter{slowDriver, [] { return true; }, [] { return false; }};
  for (const Read read : {Read::focusedElement, Read::role, Read::selectedTextRange}) {
    for (int nth = 1; nth <= 12; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(read)) + " #" + std::to_string(nth));
      const auto descriptor = anchor();
      std::u16string expected = editorText();
      slow.miss(read, nth);
      auto leased = transaction();
      EXPECT_EQ(slowInserter.insert("x", descriptor, leased.get()).kind, Kind::inserted);
      expected.insert(static_cast<std::size_t>(descriptor.selectionLocation), u"x");
      EXPECT_EQ(editorText(), expected);
    }
  }
}

// A leased write reads the target three times: before the lease (the preflight's reading, which the lease's
// first side takes, nothing having happened in between), right before the write (after the lease's prepare; the
// read-back starts from that reading and the element written to), and after the read-back. Each reading proves
// the code identity with the capture's own two computations. Every other question is one the write needs.
TEST_F(AXDirectTextInserterTest, ALeasedInsertionReadsTheTargetOnceBeforeTheLeaseOnceBeforeTheWriteAndOnceAfter) {
  testing::OneMissedReadBackend counted(backend);
  SystemAXDirectTextMutationDriver countedDriver{counted, codeInspector, clock,
                                                 [this](std::chrono::nanoseconds span) { clock.advance(span); }};
  AXDirectTextInserter countedInserter{countedDriver, [] { return true; }, [] { return false; }};
  const auto descriptor = anchor();
  const int identitiesBefore = codeInspector.calls();
  auto leased = transaction();
  ASSERT_EQ(countedInserter.insert("x", descriptor, leased.get()).kind, Kind::inserted);
  EXPECT_EQ(counted.focusReads(), 3);
  EXPECT_EQ(codeInspector.calls() - identitiesBefore, 6);
  // Three captures of six questions each (this field has a document of its own); the preflight's settable selection and the span after the caret; the
  // settable selection and the write right before it; the read-back's text (its caret is the last capture's).
  EXPECT_EQ(counted.calls(), 3 * 6 + 3 + 2 + 1) << "questions put to the editor in one write";
}

// A target that is no trusted editor's text area (a browser's field) is refused before any question to it: its
// text goes to the paste, which a busy browser answers the sooner.
TEST_F(AXDirectTextInserterTest, AnUntrustedTargetIsRefusedWithoutAQuestionToIt) {
  testing::OneMissedReadBackend counted(backend);
  SystemAXDirectTextMutationDriver countedDriver{counted, codeInspector, clock,
                                                 [this](std::chrono::nanoseconds span) { clock.advance(span); }};
  AXDirectTextInserter countedInserter{countedDriver, [] { return true; }, [] { return false; }};
  backend.setFrontmost(AccessibilityApplication{4242, "/usr/bin/browser"}, 99);
  const auto descriptor = anchor();
  const int identitiesBefore = codeInspector.calls();
  auto leased = transaction();
  EXPECT_EQ(countedInserter.insert("x", descriptor, leased.get()).kind, Kind::unavailableBeforeMutation);
  EXPECT_EQ(counted.calls(), 0);
  EXPECT_EQ(codeInspector.calls(), identitiesBefore);
}

// The readings are shared only where nothing comes between two checks: a target that changes at any moment
// before the last reading ahead of the write (before the preflight, between the preflight and the lease, before
// the lease's prepare, during it) is never written into.
TEST_F(AXDirectTextInserterTest, ATargetThatChangesAtAnyMomentBeforeTheWriteIsNeverWrittenInto) {
  const auto moveCaret = [this] {
    backend.updateNode(99, [](SimAccessibilityBackend::Node& node) { node.selectedRange = AccessibilityTextRange{5, 0}; });
  };
  const auto moveFocus = [this] { focusAnotherTextArea(); };
  struct Moment {
    const char* name;
    int secureProbe;    // the change comes at this call of the secure-input probe...
    int authorization;  // ...or at this call of the delivery's authorization (the third is the lease's prepare)
  };
  for (const Moment moment : {Moment{"before the preflight", 1, 0}, Moment{"between the preflight and the lease", 2, 0},
                              Moment{"before the lease's prepare", 3, 0}, Moment{"during the lease's prepare", 0, 3}}) {
    for (const auto& [what, change] : {std::pair<const char*, std::function<void()>>{"caret moved", moveCaret},
                                       {"focus moved", moveFocus}}) {
      SCOPED_TRACE(std::string(what) + " " + moment.name);
      testing::addEditorWithCaretAfterEmoji(backend);
      const auto descriptor = anchor();
      const int replacesBefore = backend.replaceCount();
      secureCalls = 0;
      onSecureProbe = [&](int call) {
        if (call == moment.secureProbe) change();
      };
      int authorizations = 0;
      auto leased = std::make_shared<TextDeliveryTransactionContext>(
          static_cast<std::uint64_t>((clock.uptime() + 2s).count()),
          [&] {
            if (++authorizations == moment.authorization) change();
            return true;
          },
          clock);
      const Kind kind = insert("x", descriptor, leased.get()).kind;
      EXPECT_TRUE(kind == Kind::targetChanged || kind == Kind::unavailableBeforeMutation) << static_cast<int>(kind);
      EXPECT_EQ(backend.replaceCount(), replacesBefore);
      EXPECT_FALSE(leased->mutationAttempted());
      onSecureProbe = nullptr;
    }
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(AXDirectTextInserterTest&)> arrange;
  const char* text;
  Kind expected;
};

class AXDirectTextRefusalTest : public AXDirectTextInserterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AXDirectTextRefusalTest, NothingIsWrittenWhenAnyCheckBeforeTheWriteFails) {
  const RefusalCase& c = GetParam();
  const auto descriptor = anchor();
  c.arrange(*this);
  EXPECT_EQ(insert(c.text, descriptor).kind, c.expected);
  EXPECT_EQ(backend.replaceCount(), 0);
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44B ok");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, AXDirectTextRefusalTest,
    ::testing::Values(
        RefusalCase{"emptyText", [](AXDirectTextInserterTest&) {}, "", Kind::unavailableBeforeMutation},
        RefusalCase{"textAlreadyFollowsTheCaret", [](AXDirectTextInserterTest&) {}, " ok",
                    Kind::unavailableBeforeMutation},
        RefusalCase{"untrusted", [](AXDirectTextInserterTest& t) { t.backend.setTrusted(false); }, "x",
                    Kind::accessibilityPermissionMissing},
        RefusalCase{"secureInput", [](AXDirectTextInserterTest& t) { t.secureAtCall = 1; }, "x",
                    Kind::secureInputActive},
        RefusalCase{"pidReusedByAnotherProgram", [](AXDirectTextInserterTest& t) { t.codeInspector.script({"digest-b"}); },
                    "x", Kind::unavailableBeforeMutation},
        RefusalCase{"notSettable",
                    [](AXDirectTextInserterTest& t) {
                      t.backend.updateNode(99, [](auto& node) { node.selectedTextSettable = false; });
                    },
                    "x", Kind::unavailableBeforeMutation},
        RefusalCase{"focusMovedToAnotherElement",
                    [](AXDirectTextInserterTest& t) {
                      SimAccessibilityBackend::Node other;
                      other.role = "AXTextArea";
                      other.window = 7;
                      other.text = u"";
                      other.selectedRange = AccessibilityTextRange{0, 0};
                      t.backend.setNode(100, other);
                      t.backend.setFrontmost(AccessibilityApplication{4242, testing::kTrustedEditor}, 100);
                    },
                    "x", Kind::unavailableBeforeMutation},
        RefusalCase{"untrustedEditor",
                    [](AXDirectTextInserterTest& t) {
                      t.backend.setFrontmost(AccessibilityApplication{4242, "/usr/bin/other-editor"}, 99);
                    },
                    "x", Kind::unavailableBeforeMutation}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(AXDirectTextInserterTest, AFieldThatRewritesItsTextFailsTheReadBackAfterTheDeadline) {
  backend.setAfterReplace([](SimAccessibilityBackend::Node& node) {
    node.text = u"Dear team, \U0001F44BHello ok";  // autocapitalised
  });
  const auto before = clock.uptime();
  const auto descriptor = anchor();
  const auto result = insert("hello", descriptor);
  EXPECT_EQ(result.kind, Kind::mutationUnverified);
  // What the log is told: what was read against what was expected, as lengths and digests, never the text.
  const std::string& check = result.unverifiedCheck;
  const auto digestAfter = [&](std::string_view label) {
    const auto at = check.find(label);
    return at == std::string::npos ? std::string() : check.substr(at + label.size(), 8);
  };
  EXPECT_NE(digestAfter("read 5 units #"), "") << check;
  EXPECT_NE(digestAfter("read 5 units #"), digestAfter("expected 5 units #")) << check;
  EXPECT_NE(check.find("caret 18+0, expected 18+0"), std::string::npos) << check;
  EXPECT_EQ(check.find("ello"), std::string::npos) << check;
  EXPECT_EQ(backend.replaceCount(), 1);
  EXPECT_GE(clock.uptime() - before, SystemAXDirectTextMutationDriver::kReadbackDeadline);
  EXPECT_EQ(driver.readBack("hello", descriptor,
                            AXDirectTextMutationAnchor{descriptor.target, 99, 13, 0})
                .verdict,
            AXDirectTextReadback::mismatch);
}

// An editor starved of processor time from the moment it is written to: until `answersAt` the one question of the
// case goes unanswered, each costing a read's whole bound, or every question is answered slowly, or the write it
// was sent shows only then. The sim's
// answers otherwise.
class StarvedAfterTheWriteBackend final : public AccessibilityBackend {
 public:
  enum class Late { nothing, writeReply, writeEffect, text, focus, window, everyAnswer };
  // What each of the editor's answers costs while it is starved for Late::everyAnswer: the proof after the write
  // (the text and one reading of the target) fits the lane's 1.5 s at this cost, a question more does not.
  static constexpr std::chrono::milliseconds kSlowAnswer{230};
  StarvedAfterTheWriteBackend(SimAccessibilityBackend& sim, ManualClock& clock) : sim_(sim), clock_(clock) {}
  void starve(Late late, std::chrono::nanoseconds afterTheWrite) {
    late_ = late;
    span_ = afterTheWrite;
    answersAt_.reset();
    pendingText_.reset();
  }
  // What the desktop does right after the write (outside the sim's lock).
  std::function<void()> afterWrite;

  bool isTrusted() override { return sim_.isTrusted(); }
  bool requestTrust() override { return sim_.requestTrust(); }
  std::optional<AccessibilityApplication> frontmostApplication() override { return sim_.frontmostApplication(); }
  AccessibilityElementRef focusedElement(std::int32_t pid) override {
    slow();
    return unanswered(Late::focus) ? nullptr : sim_.focusedElement(pid);
  }
  std::optional<std::string> role(const AccessibilityElement& element) override {
    slow();
    return sim_.role(element);
  }
  std::optional<AccessibilityTextRange> selectedTextRange(const AccessibilityElement& element) override {
    slow();
    applyLateWrite();
    return sim_.selectedTextRange(element);
  }
  AccessibilityElementRef window(const AccessibilityElement& element) override {
    slow();
    return unanswered(Late::window) ? nullptr : sim_.window(element);
  }
  std::optional<std::string> document(const AccessibilityElement& element) override {
    slow();
    return sim_.document(element);
  }
  std::optional<std::string> title(const AccessibilityElement& element) override { return sim_.title(element); }
  std::optional<std::int64_t> characterCount(const AccessibilityElement& element) override {
    slow();
    applyLateWrite();
    return sim_.characterCount(element);
  }
  std::optional<std::string> stringForRange(const AccessibilityElement& element, AccessibilityTextRange range) override {
    slow();
    applyLateWrite();
    return unanswered(Late::text) ? std::nullopt : sim_.stringForRange(element, range);
  }
  bool setSelectedTextRange(const AccessibilityElement& element, AccessibilityTextRange range) override {
    slow();
    return sim_.setSelectedTextRange(element, range);
  }
  bool isSelectedTextSettable(const AccessibilityElement& element) override { return sim_.isSelectedTextSettable(element); }
  bool replaceSelectedText(const AccessibilityElement& element, std::string_view text) override {
    answersAt_ = clock_.uptime() + span_;
    bool answered = false;
    if (late_ == Late::writeEffect) {
      // The editor takes the write in its turn: the reply runs out of time, the text shows later.
      pendingText_ = std::string(text);
      clock_.advance(kMessagingTimeout);
    } else {
      answered = sim_.replaceSelectedText(element, text) && !unanswered(Late::writeReply);
    }
    if (afterWrite) afterWrite();
    return answered;
  }

 private:
  void slow() {
    if (late_ == Late::everyAnswer && answersAt_ && clock_.uptime() < *answersAt_) clock_.advance(kSlowAnswer);
  }
  bool unanswered(Late question) {
    if (late_ != question || !answersAt_ || clock_.uptime() >= *answersAt_) return false;
    clock_.advance(kMessagingTimeout);
    return true;
  }
  void applyLateWrite() {
    if (!pendingText_ || clock_.uptime() < *answersAt_) return;
    const std::string text = *std::exchange(pendingText_, std::nullopt);
    (void)sim_.replaceSelectedText(*sim_.focusedElement(4242), text);
  }

  SimAccessibilityBackend& sim_;
  ManualClock& clock_;
  Late late_ = Late::nothing;
  std::chrono::nanoseconds span_{};
  std::optional<std::chrono::nanoseconds> answersAt_;
  std::optional<std::string> pendingText_;
};

// A write that lands while the editor is starved is proven within the delivery's deadline (as the lane gives it,
// 1.5 s): an unanswered reply, a write that shows only later, reads of the text, the focus or the window that go
// unanswered for a while after the write, every answer slow, are all a busy machine, not a changed target; nor is
// an editor whose insert left the caret before the text. One that never shows, or
// whose focus is never read again, stays unverified; a target that did change after the write fails its
// read-back: another element focused, another window, another program.
TEST_F(AXDirectTextInserterTest, AWriteIntoAStarvedEditorIsProvenWithinTheDeadlineAndAChangedOneIsNot) {
  using Late = StarvedAfterTheWriteBackend::Late;
  StarvedAfterTheWriteBackend starved(backend, clock);
  SystemAXDirectTextMutationDriver starvedDriver{starved, codeInspector, clock,
                                                 [this](std::chrono::nanoseconds span) { clock.advance(span); }};
  AXDirectTextInserter starvedInserter{starvedDriver, [] { return true; }, [] { return false; }};
  struct Case {
    const char* name;
    Late late;
    std::chrono::milliseconds starvedFor;
    std::function<void(AXDirectTextInserterTest&)> afterTheWrite;
    Kind expected;
  };
  const Case cases[] = {
      {"the write's reply unanswered", Late::writeReply, 600ms, nullptr, Kind::inserted},
      {"the write shown only after its reply ran out", Late::writeEffect, 600ms, nullptr, Kind::inserted},
      {"the text unread for a while", Late::text, 600ms, nullptr, Kind::inserted},
      {"the focus unread for a while", Late::focus, 600ms, nullptr, Kind::inserted},
      {"the window unread for a while", Late::window, 600ms, nullptr, Kind::inserted},
      {"every answer slow after the write", Late::everyAnswer, 10s, nullptr, Kind::inserted},
      {"the caret left before the text by the editor", Late::nothing, 0ms,
       [](AXDirectTextInserterTest& t) {
         t.backend.updateNode(99, [](SimAccessibilityBackend::Node& node) { node.selectedRange = {{13, 0}}; });
       },
       Kind::inserted},
      {"the write never shown", Late::writeEffect, 10s, nullptr, Kind::mutationUnverified},
      {"the focus never read again", Late::focus, 10s, nullptr, Kind::mutationUnverified},
      {"another element focused", Late::nothing, 0ms,
       [](AXDirectTextInserterTest& t) { t.focusAnotherTextArea(); }, Kind::mutationUnverified},
      {"another window", Late::nothing, 0ms,
       [](AXDirectTextInserterTest& t) {
         SimAccessibilityBackend::Node window;
         window.role = "AXWindow";
         t.backend.setNode(8, window);
         t.backend.updateNode(99, [](SimAccessibilityBackend::Node& node) { node.window = 8; });
       },
       Kind::mutationUnverified},
      {"another program under the pid", Late::nothing, 0ms,
       [](AXDirectTextInserterTest& t) { t.codeInspector.script({"digest-b"}); }, Kind::mutationUnverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::addEditorWithCaretAfterEmoji(backend);
    codeInspector.script({"digest-a"});
    const auto descriptor = anchor();
    starved.starve(c.late, c.starvedFor);
    starved.afterWrite = c.afterTheWrite ? std::function<void()>([&] { c.afterTheWrite(*this); }) : nullptr;
    const auto leased = std::make_shared<TextDeliveryTransactionContext>(
        static_cast<std::uint64_t>((clock.uptime() + 1500ms).count()), [] { return true; }, clock);
    const auto result = starvedInserter.insert("hello", descriptor, leased.get());
    EXPECT_EQ(result.kind, c.expected) << result.unverifiedCheck;
    const bool shown = !(c.late == Late::writeEffect && c.starvedFor > 1500ms);
    EXPECT_EQ(editorText(), shown ? u"Dear team, \U0001F44Bhello ok" : u"Dear team, \U0001F44B ok") << "written once";
    if (c.expected == Kind::inserted) {
      EXPECT_TRUE(leased->permitsProgress()) << "proven within the deadline";
    }
  }
}

TEST_F(AXDirectTextInserterTest, SecureInputRightAfterTheWriteIsReportedAsSuch) {
  secureAtCall = 3;  // two probes before the write, the third right after it
  EXPECT_EQ(insert("hello", anchor()).kind, Kind::secureInputBecameActiveAfterMutation);
  EXPECT_EQ(backend.replaceCount(), 1);
}

TEST_F(AXDirectTextInserterTest, TheDeadlinePassingBetweenPrepareAndCommitWritesNothing) {
  auto leased = transaction();
  // Probes: two in the inserter, one before the lease's prepare, one between prepare and commit.
  onSecureProbe = [this](int call) {
    if (call == 4) clock.advance(3s);
  };
  EXPECT_EQ(insert("hello", anchor(), leased.get()).kind, Kind::unavailableBeforeMutation);
  EXPECT_EQ(backend.replaceCount(), 0);
  EXPECT_FALSE(leased->mutationAttempted());
  EXPECT_EQ(leased->interruptionValue(), TextDeliveryInterruption::deadlineExceededBeforeMutation);

  auto revoked = transaction();
  revoked->revoke();
  EXPECT_EQ(insert("hello", anchor(), revoked.get()).kind, Kind::unavailableBeforeMutation);
  EXPECT_EQ(backend.replaceCount(), 0);
}

}  // namespace
}  // namespace roridud
