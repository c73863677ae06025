#include "delivery/SensitiveClipboard.hpp"

#include <gtest/gtest.h>

#include "base/Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

TEST(SensitiveClipboardTest, DigestIsPlainSha256OfTheExactUtf8) {
  EXPECT_EQ(hex::encode(SensitiveClipboard::digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex::encode(SensitiveClipboard::digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // é precomposed and decomposed: no normalisation.
  EXPECT_NE(SensitiveClipboard::digest("\xC3\xA9"), SensitiveClipboard::digest("e\xCC\x81"));
}

// The clipboard as another application left it, and the secret written over it.
struct SensitiveRig {
  SensitiveRig() { pasteboard->replaceByOtherApplication({{{std::string(Pasteboard::kPlainTextType), Bytes{'m', 'e'}}}}); }

  std::optional<SensitiveClipboardReceipt> write(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    return SensitiveClipboardWriter::write(text, *pasteboard, capturer,
                                           static_cast<std::uint64_t>(deadline.time_since_epoch().count()));
  }

  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  InProcessPasteboardSnapshotCapturer capturer;
};

TEST(SensitiveClipboardTest, TheSecretIsWrittenConcealedAndTransientAndVerified) {
  SensitiveRig rig;
  const auto before = rig.pasteboard->items();
  const auto receipt = rig.write("pairing-key-42");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(rig.pasteboard->string(Pasteboard::kPlainTextType), "pairing-key-42");
  const auto items = rig.pasteboard->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.front().contains(std::string(SensitiveClipboard::concealedType)));
  EXPECT_TRUE(items.front().contains(std::string(SensitiveClipboard::transientType)));
  EXPECT_EQ(receipt->changeCount, rig.pasteboard->changeCount());
  EXPECT_EQ(receipt->digest, SensitiveClipboard::digest("pairing-key-42"));
  ASSERT_EQ(receipt->previousClipboard.restore(*rig.pasteboard).index(), 0u);
  EXPECT_EQ(rig.pasteboard->items(), before) << "the receipt keeps what was there";
}

TEST(SensitiveClipboardTest, NothingIsLeftBehindWhenTheWriteCannotStandAsWritten) {
  struct Row {
    const char* what;
    std::string text;
    std::function<void(SimPasteboard&)> before;
    std::string left;  // the plain text on the clipboard afterwards
  };
  const std::vector<Row> rows{
      {"empty", "", nullptr, "me"},
      {"beyond 4,096 bytes", std::string(4'097, 'k'), nullptr, "me"},
      {"the write fails: the earlier contents are back", "secret", [](SimPasteboard& p) { p.failNextWrites(1); }, "me"},
      {"another application wrote meanwhile: its contents stay", "secret",
       [](SimPasteboard& p) {
         p.setBeforeWrite([&p] { p.replaceByOtherApplication({{{std::string(Pasteboard::kPlainTextType), Bytes{'o'}}}}); });
       },
       "o"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SensitiveRig rig;
    if (row.before) row.before(*rig.pasteboard);
    EXPECT_FALSE(rig.write(row.text));
    EXPECT_EQ(rig.pasteboard->string(Pasteboard::kPlainTextType), row.left);
  }
  SensitiveRig exact;
  EXPECT_TRUE(exact.write(std::string(4'096, 'k'))) << "4,096 bytes are allowed";
}

TEST(SensitiveClipboardTest, TheSecretLeavesTheClipboardAfterTheBoundUnlessSomeoneWroteSince) {
  for (const bool foreignWrite : {false, true}) {
    SCOPED_TRACE(foreignWrite ? "another copy came after it" : "still ours");
    SensitiveRig rig;
    ManualClock clock;
    ManualExecutor main;
    SensitiveClipboardExpiry expiry(rig.pasteboard, clock, main);
    const auto receipt = rig.write("pairing-key-42");
    ASSERT_TRUE(receipt);
    expiry.arm(*receipt);
    clock.advance(SensitiveClipboardExpiry::kClearAfter - std::chrono::seconds(1));
    main.runUntilIdle();
    EXPECT_EQ(rig.pasteboard->string(Pasteboard::kPlainTextType), "pairing-key-42") << "not before the bound";
    if (foreignWrite) {
      rig.pasteboard->replaceByOtherApplication({{{std::string(Pasteboard::kPlainTextType), Bytes{'o'}}}});
    }
    clock.advance(std::chrono::seconds(1));
    main.runUntilIdle();
    if (foreignWrite) {
      EXPECT_EQ(rig.pasteboard->string(Pasteboard::kPlainTextType), "o");
    } else {
      EXPECT_TRUE(rig.pasteboard->items().empty());
    }
  }
}

}  // namespace
}  // namespace roridud
