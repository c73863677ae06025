#include "delivery/TargetFingerprint.hpp"

#include <gtest/gtest.h>

#include "DeliveryTestSupport.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using testing::addEditorTree;
using testing::kTrustedEditor;
using testing::ScriptedCodeIdentityInspector;

class TargetFingerprintTest : public ::testing::Test {
 protected:
  std::optional<TargetFingerprint> capture() { return TargetFingerprint::capture(backend, inspector); }
  SimAccessibilityBackend backend;
  ScriptedCodeIdentityInspector inspector;
};

TEST_F(TargetFingerprintTest, CapturesTheFocusedElementAndFailsClosedOnUnreadableAttributes) {
  addEditorTree(backend, "/usr/bin/other");
  auto fingerprint = capture();
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->pid, 4242);
  EXPECT_EQ(fingerprint->role, "AXTextArea");
  EXPECT_EQ(fingerprint->elementHash, 99);
  EXPECT_EQ(fingerprint->selectionLocation, 12);
  EXPECT_EQ(fingerprint->selectionLength, 0);
  EXPECT_EQ(fingerprint->windowIdentityHash, 7);
  EXPECT_FALSE(fingerprint->documentIdentityHash) << "no document, not the trusted editor";
  EXPECT_FALSE(fingerprint->codeIdentityDigest);
  EXPECT_EQ(inspector.calls(), 0);

  struct Case {
    const char* name;
    std::function<void(SimAccessibilityBackend::Node&)> change;
  };
  const Case cases[] = {
      {"no selected range", [](auto& node) { node.selectedRange.reset(); }},
      {"empty role", [](auto& node) { node.role = ""; }},
      {"no role", [](auto& node) { node.role.reset(); }},
      {"negative location", [](auto& node) { node.selectedRange = AccessibilityTextRange{-1, 0}; }},
      {"negative length", [](auto& node) { node.selectedRange = AccessibilityTextRange{0, -1}; }},
  };
  for (const Case& c : cases) {
    addEditorTree(backend, "/usr/bin/other");
    backend.updateNode(99, c.change);
    EXPECT_FALSE(capture()) << c.name;
  }
  addEditorTree(backend, "/usr/bin/other");
  backend.setTrusted(false);
  EXPECT_FALSE(capture());
}

// A read that went unanswered once is not a moved focus: the same target is captured, so the comparisons before
// and after a write hold; a focus that really moved to an element without text still captures nothing.
TEST_F(TargetFingerprintTest, OneUnansweredReadCapturesTheSameTargetWhileARealMoveCapturesNone) {
  addEditorTree(backend, kTrustedEditor);
  inspector.script({"d1"});
  const auto settled = capture();
  ASSERT_TRUE(settled && settled->codeIdentityDigest);
  testing::OneMissedReadBackend slow(backend);
  using Read = testing::OneMissedReadBackend::Read;
  for (const Read read : {Read::focusedElement, Read::role, Read::selectedTextRange}) {
    slow.miss(read);
    const auto again = TargetFingerprint::capture(slow, inspector);
    EXPECT_EQ(again, settled) << static_cast<int>(read);
    EXPECT_TRUE(settled->matches(again)) << static_cast<int>(read);
  }

  backend.updateNode(99, [](auto& node) {
    node.role = "AXButton";
    node.selectedRange.reset();
  });
  EXPECT_FALSE(TargetFingerprint::capture(slow, inspector));
}

TEST_F(TargetFingerprintTest, DocumentIdentityComesFromTheElementTheWindowOrTheTrustedEditorsWindow) {
  addEditorTree(backend, kTrustedEditor);
  inspector.script({"d1"});
  auto untitled = capture();
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->documentIdentityHash, untitled->windowIdentityHash);
  EXPECT_EQ(untitled->codeIdentityDigest, "d1");
  EXPECT_EQ(inspector.calls(), 2);

  backend.updateNode(7, [](auto& window) { window.document = "/home/u/notes.txt"; });
  auto windowDocument = capture();
  backend.updateNode(99, [](auto& element) { element.document = "/home/u/notes.txt"; });
  auto elementDocument = capture();
  ASSERT_TRUE(windowDocument && elementDocument);
  EXPECT_NE(windowDocument->documentIdentityHash, windowDocument->windowIdentityHash);
  EXPECT_EQ(windowDocument->documentIdentityHash, elementDocument->documentIdentityHash);

  // Two computations that disagree leave the code identity absent; a field that is not a text area gets none.
  inspector.script({"d1", "d2"});
  EXPECT_FALSE(capture()->codeIdentityDigest);
  addEditorTree(backend, kTrustedEditor, "AXTextField");
  inspector.script({"d1"});
  EXPECT_FALSE(capture()->codeIdentityDigest);
}

TargetFingerprint reference() {
  TargetFingerprint fingerprint;
  fingerprint.pid = 4242;
  fingerprint.bundleID = kTrustedEditor;
  fingerprint.role = "AXTextArea";
  fingerprint.elementHash = 99;
  fingerprint.selectionLocation = 12;
  fingerprint.selectionLength = 0;
  fingerprint.codeIdentityDigest = "d1";
  fingerprint.windowIdentityHash = 7;
  fingerprint.documentIdentityHash = 8;
  return fingerprint;
}

TEST_F(TargetFingerprintTest, ComparisonsTable) {
  struct Case {
    const char* name;
    std::function<void(TargetFingerprint&)> changeOther;
    bool matches, matchesElement, mutation, readback;
  };
  const Case cases[] = {
      {"identical", [](auto&) {}, true, true, true, true},
      {"other pid", [](auto& o) { o.pid = 1; }, false, false, false, false},
      {"other bundle", [](auto& o) { o.bundleID.reset(); }, false, false, false, false},
      {"other role", [](auto& o) { o.role = "AXTextField"; }, false, false, false, false},
      {"no element", [](auto& o) { o.elementHash.reset(); }, false, false, false, false},
      {"caret moved", [](auto& o) { o.selectionLocation = 13; }, false, true, false, true},
      {"no selection", [](auto& o) { o.selectionLength.reset(); }, false, true, false, true},
      {"other digest", [](auto& o) { o.codeIdentityDigest = "d2"; }, false, false, false, false},
      {"other window", [](auto& o) { o.windowIdentityHash = 70; }, true, true, false, false},
      {"no document", [](auto& o) { o.documentIdentityHash.reset(); }, true, true, false, false},
  };
  for (const Case& c : cases) {
    TargetFingerprint other = reference();
    c.changeOther(other);
    const TargetFingerprint r = reference();
    EXPECT_EQ(r.matches(other), c.matches) << c.name;
    EXPECT_EQ(r.matchesElement(other), c.matchesElement) << c.name;
    EXPECT_EQ(r.matchesGeneratedMutationContext(other), c.mutation) << c.name;
    EXPECT_EQ(r.matchesGeneratedReadbackContext(other), c.readback) << c.name;
  }
  EXPECT_FALSE(reference().matches(std::nullopt));

  // R without a selection or a digest accepts any of O's; R without a document fails the generated checks.
  TargetFingerprint loose = reference();
  loose.selectionLocation.reset();
  loose.selectionLength.reset();
  loose.codeIdentityDigest.reset();
  TargetFingerprint moved = reference();
  moved.selectionLocation = 40;
  moved.codeIdentityDigest = "d9";
  EXPECT_TRUE(loose.matches(moved));
  TargetFingerprint noDocument = reference();
  noDocument.documentIdentityHash.reset();
  EXPECT_FALSE(noDocument.matchesGeneratedMutationContext(noDocument));
  EXPECT_TRUE(noDocument.matches(noDocument));
}

TEST_F(TargetFingerprintTest, DriftIsListedInOrderAndLoggedToTheSystemLog) {
  using D = TargetContextObservationDrift;
  const TargetFingerprint r = reference();
  EXPECT_EQ(r.observationDrift(std::nullopt), (std::vector{D::windowUnavailable, D::documentUnavailable}));
  TargetFingerprint changed = reference();
  changed.windowIdentityHash = 70;
  changed.documentIdentityHash.reset();
  EXPECT_EQ(r.observationDrift(changed), (std::vector{D::windowChanged, D::documentUnavailable}));
  TargetFingerprint bare = reference();
  bare.windowIdentityHash.reset();
  bare.documentIdentityHash.reset();
  EXPECT_TRUE(bare.observationDrift(std::nullopt).empty());

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(r.matches(changed));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Roridud: text_target_observation category=window_identity_changed\n"
            "Roridud: text_target_observation category=document_identity_unavailable\n");
}

TEST_F(TargetFingerprintTest, JsonGoldenBytesAndRoundTrip) {
  TargetFingerprint fingerprint = reference();
  fingerprint.elementHash = -5;
  EXPECT_EQ(fingerprint.canonicalJson(),
            R"({"bundleID":"/usr/bin/trusted-editor","codeIdentityDigest":"d1","documentIdentityHash":8,)"
            R"("elementHash":-5,"pid":4242,"role":"AXTextArea","selectionLength":0,"selectionLocation":12,)"
            R"("windowIdentityHash":7})");
  EXPECT_EQ(TargetFingerprint::fromJson(json::parse(fingerprint.canonicalJson())), fingerprint);

  addEditorTree(backend, std::nullopt);
  const auto captured = capture();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->canonicalJson(),
            R"({"elementHash":99,"pid":4242,"role":"AXTextArea","selectionLength":0,"selectionLocation":12,)"
            R"("windowIdentityHash":7})");
  EXPECT_EQ(TargetFingerprint::fromJson(json::parse(captured->canonicalJson())), *captured);

  const auto minimal = TargetFingerprint::fromJson(json::parse(R"({"pid":3,"role":null})"));
  TargetFingerprint pidOnly;
  pidOnly.pid = 3;
  EXPECT_EQ(minimal, pidOnly);
  EXPECT_ANY_THROW((void)TargetFingerprint::fromJson(json::parse(R"({"role":"AXTextArea"})")));
}

}  // namespace
}  // namespace roridud
