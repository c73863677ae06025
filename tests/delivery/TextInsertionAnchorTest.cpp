/*
 * Checks how an insertion anchor names the application, window, document and selection of a
 * captured target, and how those names become keyed digests. The target and the anchor are read
 * from the same simulated accessibility tree in two steps, so a test can change the tree between
 * them and see the anchor refused.
 */
#include "delivery/TextInsertionAnchorDescriptor.hpp"

#include <gtest/gtest.h>

#include "DeliveryTestSupport.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {
namespace {

using testing::addEditorTree;

// The bytes 0 to 31 give the same key in every run, so digests can be compared with literal
// strings.
crypto::SymmetricKey fixedTestKey() {
  Bytes bytes(32);
  for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index);
  return crypto::SymmetricKey::fromBytes(bytes);
}

class TextInsertionAnchorTest : public ::testing::Test {
 protected:
  // Captures the target and its anchor back to back, so nullopt means that one of the two steps
  // failed. A test that changes something in between has to make the two calls itself.
  std::optional<TextInsertionAnchorDescriptor> anchorForCurrentTarget() {
    const auto target = TargetFingerprint::capture(backend, codeInspector);
    if (!target) return std::nullopt;
    return inspector.captureAnchor(*target);
  }
  SimAccessibilityBackend backend;
  testing::ScriptedCodeIdentityInspector codeInspector;
  AXTextInsertionAnchorInspector inspector{backend, codeInspector};
};

TEST_F(TextInsertionAnchorTest, IdentitiesFallBackToPidAndWindowHashAndDigestWithAFixedKey) {
  addEditorTree(backend, std::nullopt);
  // A window number of -1 has all 64 bits set, which printed unsigned is 18446744073709551615. A
  // signed print would give "-1" instead.
  backend.updateNode(99, [](auto& element) { element.window = -1; });
  // Only the role is set. Without a title or a document, both the window and the document identity
  // have to fall back to the window number.
  SimAccessibilityBackend::Node untitledWindow;
  untitledWindow.role = "AXWindow";
  backend.setNode(-1, untitledWindow);
  const auto anchor = anchorForCurrentTarget();
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->appIdentity, "pid-4242");
  EXPECT_EQ(anchor->windowIdentity, "window-18446744073709551615") << "window hashes print unsigned";
  EXPECT_EQ(anchor->documentIdentity, "window-document-18446744073709551615");
  EXPECT_EQ(anchor->selectionDescriptor, "location:12;length:0;element:99");
  EXPECT_EQ(anchor->selectionLocation, 12);
  EXPECT_EQ(anchor->selectionLength, 0);

  // Only the window identity differs between the copy and the original, so the comparisons below
  // can show that a changed window name alters the window digest and leaves the other three alone.
  auto titled = *anchor;
  titled.windowIdentity = "Notes";
  const auto digests = titled.privacyAnchor(fixedTestKey());
  // HMAC-SHA256 under bytes 0..31 of the length-framed label, kind and value, computed independently.
  EXPECT_EQ(digests.appFingerprint, "hmac-sha256:711d012ad2ee18c76b994071f623c8a3321cfa9dd74aaf56dbd5a1aa6277fa84");
  EXPECT_EQ(digests.windowFingerprint, "hmac-sha256:479d67644d5e0954c17de5190ffb130e8d1da70bdbea8cd9954f9396579f867c");
  EXPECT_EQ(digests.documentFingerprint,
            "hmac-sha256:ba3db95a7ea9c4d2fa6bcd82a268379861c4f0e97436507e62a40e20c9545ade");
  EXPECT_EQ(digests.selectionFingerprint,
            "hmac-sha256:5d0e6ac36a1093c0375e6e00aa993d137f9b71a92752a062767d7ab27742c41a");

  const auto untitled = anchor->privacyAnchor(fixedTestKey());
  EXPECT_NE(untitled.windowFingerprint, digests.windowFingerprint);
  EXPECT_EQ(untitled.appFingerprint, digests.appFingerprint);
  EXPECT_EQ(untitled.documentFingerprint, digests.documentFingerprint);
  EXPECT_EQ(untitled.selectionFingerprint, digests.selectionFingerprint);
  // Called without a key, so the two results agree only if both calls use the same key.
  EXPECT_EQ(anchor->privacyAnchor(), anchor->privacyAnchor()) << "the process key is made once";
}

TEST_F(TextInsertionAnchorTest, TitleAndDocumentsAreUsedWhenPresent) {
  addEditorTree(backend, "/usr/bin/other");
  // The element has no document of its own yet, so the window's is used; once the element gets one
  // below, that one wins.
  backend.updateNode(7, [](auto& window) { window.document = "/w.txt"; });
  EXPECT_EQ(anchorForCurrentTarget()->windowIdentity, "Notes");
  EXPECT_EQ(anchorForCurrentTarget()->documentIdentity, "/w.txt");
  backend.updateNode(99, [](auto& element) { element.document = "/e.txt"; });
  EXPECT_EQ(anchorForCurrentTarget()->documentIdentity, "/e.txt");
  EXPECT_EQ(anchorForCurrentTarget()->appIdentity, "/usr/bin/other");
}

// The anchor is read with one look at the focus, its capture's: its element and selection are the capture's reads.
TEST_F(TextInsertionAnchorTest, AnAnchorLooksTheFocusUpOnce) {
  testing::addEditorWithCaretAfterEmoji(backend);
  const auto target = TargetFingerprint::capture(backend, codeInspector);
  ASSERT_TRUE(target);
  // Only the anchor step reads through the counting backend. The target was captured through the
  // plain one, so its focus lookup is not in the count.
  testing::OneMissedReadBackend counted(backend);
  const auto anchor = AXTextInsertionAnchorInspector(counted, codeInspector).captureAnchor(*target);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->selectionDescriptor, "location:13;length:0;element:99");
  EXPECT_EQ(counted.focusReads(), 1);
}

TEST_F(TextInsertionAnchorTest, FailsClosedWithoutWindowOrAfterTheCaretMoved) {
  addEditorTree(backend, "/usr/bin/other");
  const auto target = TargetFingerprint::capture(backend, codeInspector);
  ASSERT_TRUE(target);
  // The target was captured with the caret at 12. At 13 it no longer matches, and no anchor is
  // given.
  backend.updateNode(99, [](auto& element) { element.selectedRange = AccessibilityTextRange{13, 0}; });
  EXPECT_FALSE(inspector.captureAnchor(*target));
  backend.updateNode(99, [](auto& element) { element.window.reset(); });
  // This captures a new target with the caret already at 13, so the earlier move no longer matters
  // and the missing window is what makes it fail.
  EXPECT_FALSE(anchorForCurrentTarget());
}

}  // namespace
}  // namespace roridud
