#include "delivery/AnchoredTextInjectionController.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "DeliveryTestSupport.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/AXDirectTextInserter.hpp"
#include "delivery/AXTextInsertionDeliveryVerifier.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "platform/sim/SimPasteboard.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using InjectionKind = AXDirectTextInsertionResult::Kind;
using Status = AnchoredInsertionReceiptStatus;
using R = TextInjectorResult;

class ScriptedDirectInserter final : public CertifiedGeneratedAXDirectTextInserting {
 public:
  AXDirectTextInsertionResult insert(std::string_view, const TextInsertionAnchorDescriptor&,
                                     TextDeliveryTransactionContext*) override {
    ++calls;
    return {kind, std::nullopt, {}};
  }
  InjectionKind kind = InjectionKind::unavailableBeforeMutation;
  int calls = 0;
};

// The in-memory clipboard, telling (as X11's does) when the target has fetched the text: at `targetRead()`.
class ReadReportingPasteboard final : public Pasteboard {
 public:
  explicit ReadReportingPasteboard(SimPasteboard& contents) : contents_(contents) {}
  std::int64_t changeCount() override { return contents_.changeCount(); }
  std::string name() override { return contents_.name(); }
  std::int64_t clearContents() override { return contents_.clearContents(); }
  bool setString(std::string_view text, std::string_view type) override { return contents_.setString(text, type); }
  bool writeItems(const std::vector<Item>& items) override { return contents_.writeItems(items); }
  std::vector<Item> items() override { return contents_.items(); }
  std::optional<std::string> string(std::string_view type) override { return contents_.string(type); }
  bool ownerUnresponsive() override { return false; }
  bool handOverToClipboardManager() override { return false; }
  bool watchRead(std::int64_t, std::int32_t, std::function<void()> read) override {
    read_ = std::move(read);
    return true;
  }
  void targetRead() {
    if (read_) std::exchange(read_, nullptr)();
  }

 private:
  SimPasteboard& contents_;
  std::function<void()> read_;
};

// The editor's text area holds "Dear team, 👋 ok" with the caret after the emoji. A posted paste inserts the
// clipboard's plain text at the caret, as the editor would.
class AnchoredTextInjectionControllerTest : public ::testing::Test {
 public:
  AnchoredTextInjectionControllerTest() {
    testing::addEditorWithCaretAfterEmoji(backend);
    codeInspector.script({"digest-a"});
    pasteboard.replaceByOtherApplication({});
    poster.onPost = [this] {
      const auto element = backend.focusedElement(4242);
      const auto clip = pasteboard.string(Pasteboard::kPlainTextType);
      if (element && clip) (void)backend.replaceSelectedText(*element, *clip);
    };
  }

  std::unique_ptr<AnchoredTextInjectionController> controller(AXDirectTextInserting* inserter) {
    AnchoredTextInjectionController::Dependencies d;
    d.inspector = &anchorInspector;
    d.directInserter = inserter;
    d.poster = &poster;
    d.ledger = &ledger;
    d.deliveryVerifier = verifierInUse;
    d.accessibilityTrusted = [this] { return backend.isTrusted(); };
    d.snapshotCapturer = &capturer;
    d.clipboardRestoreDelay = restoreDelay;
    d.targetValidator = [this](const TargetFingerprint& t) {
      return t.matches(TargetFingerprint::capture(backend, codeInspector));
    };
    d.postPasteTargetValidator = [this](const TargetFingerprint& t) {
      return t.matchesElement(TargetFingerprint::capture(backend, codeInspector));
    };
    d.pasteboard = pasteboardInUse;
    d.secureInputActive = [] { return false; };
    d.clock = &clock;
    d.timerExecutor = &executor;
    return std::make_unique<AnchoredTextInjectionController>(std::move(d));
  }
  std::shared_ptr<TextDeliveryTransactionContext> transaction() {
    return std::make_shared<TextDeliveryTransactionContext>(
        static_cast<std::uint64_t>((clock.uptime() + 5s).count()), [] { return true; }, clock);
  }
  AnchoredTextInjectionOutcome inject(AnchoredTextInjectionController& c, const std::string& text, bool fallback,
                                      std::optional<TargetFingerprint> target = std::nullopt,
                                      TextDeliveryTransactionContext* given = nullptr) {
    if (!target) target = TargetFingerprint::capture(backend, codeInspector);
    auto own = transaction();
    return c.inject(text, turn, target, now, given ? *given : *own, fallback);
  }
  std::u16string editorText() {
    std::u16string text;
    backend.updateNode(99, [&](SimAccessibilityBackend::Node& node) { text = node.text.value_or(u""); });
    return text;
  }

  SimAccessibilityBackend backend;
  testing::ScriptedCodeIdentityInspector codeInspector;
  ManualClock clock;
  ManualExecutor executor;
  // Runs after each pause of the verifier or the driver: what the editor does meanwhile.
  std::function<void()> onSleep;
  std::function<void(std::chrono::nanoseconds)> sleep = [this](std::chrono::nanoseconds span) {
    clock.advance(span);
    if (onSleep) onSleep();
  };
  AXTextInsertionAnchorInspector anchorInspector{backend, codeInspector};
  SystemAXDirectTextMutationDriver driver{backend, codeInspector, clock, sleep};
  AXDirectTextInserter direct{driver, [this] { return backend.isTrusted(); }, [] { return false; }};
  AXTextInsertionDeliveryVerifier verifier{backend, codeInspector, clock, sleep};
  testing::HookedPasteEventPoster poster;
  testing::CopyingSnapshotCapturer capturer;
  SimPasteboard pasteboard;
  AnchoredInsertionLedger ledger;
  TextInsertionDeliveryVerifying* verifierInUse = &verifier;
  Pasteboard* pasteboardInUse = &pasteboard;
  double restoreDelay = 0;
  StableRuntimeID<VoiceTurnIDScope> turn{"turn-1"};
  Date now{};
};

TEST_F(AnchoredTextInjectionControllerTest, DirectResultsThatEndTheInjectionMapAsTheTableSays) {
  struct Case {
    InjectionKind kind;
    R result;
    Status status;
  };
  ScriptedDirectInserter scripted;
  auto c = controller(&scripted);
  for (const Case& row : {Case{InjectionKind::targetChanged, R::targetChanged, Status::targetChangedBeforeSend},
                          Case{InjectionKind::accessibilityPermissionMissing, R::accessibilityPermissionMissing,
                               Status::accessibilityPermissionMissing},
                          Case{InjectionKind::secureInputActive, R::secureInputActive, Status::targetChangedBeforeSend},
                          Case{InjectionKind::secureInputBecameActiveAfterMutation, R::secureInputAfterMutation,
                               Status::secureInputAfterMutation},
                          Case{InjectionKind::mutationUnverified, R::deliveryUnverified, Status::deliveryUnverified},
                          Case{InjectionKind::unavailableBeforeMutation, R::targetChanged, Status::anchorUnavailable}}) {
    scripted.kind = row.kind;
    for (bool fallback : {false, true}) {
      if (fallback && row.kind == InjectionKind::unavailableBeforeMutation) continue;  // pastes instead
      const auto outcome = inject(*c, "hello", fallback);
      SCOPED_TRACE(std::string(rawValue(row.result)) + (fallback ? " with fallback" : ""));
      EXPECT_EQ(outcome, (AnchoredTextInjectionOutcome{row.result, std::nullopt, row.status, {}}));
    }
  }
  EXPECT_TRUE(poster.postedTo.empty()) << "generated text is never pasted";
}

TEST_F(AnchoredTextInjectionControllerTest, GeneratedTextWrittenDirectlyIsIssuedForExplicitCorrectionOnly) {
  auto c = controller(&direct);
  const auto outcome = inject(*c, "hello", false);
  ASSERT_EQ(outcome.receiptStatus, Status::issued);
  ASSERT_TRUE(outcome.receipt);
  EXPECT_EQ(outcome.pasteResult, R::sent);
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");
  EXPECT_TRUE(ledger.owns(*outcome.receipt, AnchoredInsertionReceiptPurpose::explicitCorrection, now));
  EXPECT_FALSE(ledger.owns(*outcome.receipt, AnchoredInsertionReceiptPurpose::automaticCorrection, now));
  EXPECT_TRUE(poster.postedTo.empty());
}

TEST_F(AnchoredTextInjectionControllerTest, AVerifiedPasteIsIssuedForAutomaticCorrectionAndRestoresTheClipboard) {
  codeInspector.script({"digest-other"});  // direct writing is refused before mutation: the text is pasted
  auto c = controller(&direct);
  const auto first = inject(*c, "hello", true);
  ASSERT_EQ(first.receiptStatus, Status::issued);
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");
  EXPECT_TRUE(ledger.owns(*first.receipt, AnchoredInsertionReceiptPurpose::automaticCorrection, now));
  EXPECT_TRUE(pasteboard.items().empty()) << "the empty clipboard is put back";

  const auto second = inject(*c, "hello", true);
  ASSERT_TRUE(second.receipt);
  EXPECT_NE(second.receipt->receiptID, first.receipt->receiptID);
  EXPECT_EQ(second.receipt->injectedTextHash, first.receipt->injectedTextHash);
}

// Written directly or pasted, a proven insertion records where it begins and ends by the text beside it, so that
// the user's later edit of it is read back between exactly those neighbours.
TEST_F(AnchoredTextInjectionControllerTest, AProvenInsertionRecordsItsBoundsByItsNeighbours) {
  for (bool pasted : {false, true}) {
    SCOPED_TRACE(pasted ? "pasted" : "written directly");
    backend.updateNode(99, [](SimAccessibilityBackend::Node& node) {
      node.text = u"Dear team, \U0001F44B ok";
      node.selectedRange = AccessibilityTextRange{13, 0};
    });
    codeInspector.script({pasted ? "digest-other" : "digest-a"});
    auto c = controller(&direct);
    const auto outcome = inject(*c, "hello", pasted);
    ASSERT_EQ(outcome.receiptStatus, Status::issued);
    ASSERT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");
    ASSERT_TRUE(outcome.receipt);
    const auto bounds = ledger.bounds(*outcome.receipt, now);
    ASSERT_TRUE(bounds);
    const std::string edited = "Dear team, \U0001F44Bhullo ok";
    const InsertedTextBounds::Located found = bounds->locate(edited);
    ASSERT_TRUE(found.begin && found.end);
    EXPECT_EQ(edited.substr(*found.begin, *found.end - *found.begin), "hullo");
    EXPECT_TRUE(found.beginProven && found.endProven);
    // Text written right after the field's other text is not taken for the inserted text's end.
    EXPECT_FALSE(bounds->locate("Dear team, \U0001F44Bhello my own words").endProven);
  }
}

// On a loaded machine each look at the target takes longer than the read-back's whole bound, and the editor shows
// the paste only a moment after it was posted: the paste is still proven once, not called unverified.
TEST_F(AnchoredTextInjectionControllerTest, APasteShownLateBehindASlowTargetIsStillVerified) {
  std::function<void()> landing;
  poster.onPost = [&] {
    codeInspector.onIdentity = [this] { clock.advance(200ms); };
    landing = [this, clip = pasteboard.string(Pasteboard::kPlainTextType)] {
      const auto element = backend.focusedElement(4242);
      if (element && clip) (void)backend.replaceSelectedText(*element, *clip);
    };
  };
  onSleep = [&] {
    if (landing) std::exchange(landing, nullptr)();
  };
  ScriptedDirectInserter unavailable;  // the text is pasted
  auto c = controller(&unavailable);
  const auto outcome = inject(*c, "hello", true);
  EXPECT_EQ(outcome.receiptStatus, Status::issued);
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");
}

// The paste's wait for its text to show and the check after the paste ask the same question: a paste that shows
// at once is read back once after its keystroke (and its bounds once), where the wait polled and the check polled
// and captured the target all over again, each reading a round of questions to a browser busy pasting.
TEST_F(AnchoredTextInjectionControllerTest, APasteThatShowsAtOnceIsReadOnceForTheWaitAndTheCheckAfterIt) {
  testing::OneMissedReadBackend counted(backend);
  AXTextInsertionDeliveryVerifier countedVerifier{counted, codeInspector, clock, sleep};
  ReadReportingPasteboard reporting(pasteboard);
  int readsAtKeystroke = -1;
  poster.onPost = [&, paste = poster.onPost] {
    paste();
    readsAtKeystroke = counted.focusReads();
    reporting.targetRead();
  };
  verifierInUse = &countedVerifier;
  pasteboardInUse = &reporting;
  restoreDelay = 0.5;
  ScriptedDirectInserter unavailable;  // the text is pasted
  auto c = controller(&unavailable);
  const auto outcome = inject(*c, "hello", true);
  ASSERT_EQ(outcome.receiptStatus, Status::issued);
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");
  EXPECT_EQ(counted.focusReads() - readsAtKeystroke, 2);
}

TEST_F(AnchoredTextInjectionControllerTest, UnprovenOrRefusedPastesIssueNoReceipt) {
  auto c = controller(nullptr);
  // No target: the paste refuses it; without fallback there is no anchor.
  auto own = transaction();
  EXPECT_EQ(c->inject("x", turn, std::nullopt, now, *own, true),
            (AnchoredTextInjectionOutcome{R::targetChanged, std::nullopt, Status::targetChangedBeforeSend, {}}));
  EXPECT_EQ(c->inject("x", turn, std::nullopt, now, *own, false),
            (AnchoredTextInjectionOutcome{R::targetChanged, std::nullopt, Status::anchorUnavailable, {}}));

  // The same word already follows the caret: the read-back cannot tell the paste from what was there.
  EXPECT_EQ(inject(*c, " ok", true),
            (AnchoredTextInjectionOutcome{R::deliveryUnverified, std::nullopt, Status::deliveryUnverified, {}}));

  capturer.failure = PasteboardSnapshotCaptureFailure::changedDuringCapture;
  EXPECT_EQ(inject(*c, "x", true),
            (AnchoredTextInjectionOutcome{R::clipboardChanged, std::nullopt, Status::clipboardChangedBeforeSend, {}}));
  capturer.failure.reset();

  auto revoked = transaction();
  revoked->revoke();
  const auto before = editorText();
  EXPECT_EQ(inject(*c, "x", true, std::nullopt, revoked.get()),
            (AnchoredTextInjectionOutcome{R::snapshotUnavailable, std::nullopt, Status::clipboardSnapshotUnavailable, {}}));
  EXPECT_EQ(editorText(), before);
}

TEST_F(AnchoredTextInjectionControllerTest, ATargetWithoutAnAnchorIsPastedButNotReceipted) {
  backend.updateNode(99, [](SimAccessibilityBackend::Node& node) { node.window.reset(); });
  auto c = controller(&direct);
  EXPECT_EQ(inject(*c, "hello", true),
            (AnchoredTextInjectionOutcome{R::deliveryUnverified, std::nullopt, Status::anchorUnavailable, {}}));
  EXPECT_EQ(editorText(), u"Dear team, \U0001F44Bhello ok");
}

}  // namespace
}  // namespace roridud
