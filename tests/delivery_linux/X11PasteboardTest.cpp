#include "platform/linux/X11Pasteboard.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include "platform/linux/X11SelectionReader.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

Bytes patternBytes(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<std::uint8_t>(seed + index * 7);
  return bytes;
}

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + testing::processBudget; }

// The clipboard's items read within the tests' budget rather than the port's one-second wait, which a 3 MiB
// transfer in parts can pass on a loaded machine.
std::vector<Pasteboard::Item> itemsOf(X11Pasteboard& pasteboard) {
  auto answer = pasteboard.readContents(soon());
  if (auto* contents = std::get_if<Pasteboard::Contents>(&answer)) return std::move(contents->items);
  return {};
}

// In a re-executed child: exits 42 when the change count this other process computes is the one given (a
// status gtest never ends with, so a child that skipped this cannot pass), 43 otherwise.
[[maybe_unused]] const bool kClipboardCountChild = [] {
  const char* display = testing::childAction("RORIDUD_TEST_CLIPBOARD_DISPLAY");
  const char* expected = testing::childAction("RORIDUD_TEST_CLIPBOARD_COUNT");
  if (display == nullptr || expected == nullptr) return false;
  X11SelectionReader reader(display);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  ::_exit(reader.changeCount(deadline) == std::strtoll(expected, nullptr, 10) ? 42 : 43);
}();

bool anotherProcessSeesCount(const std::string& display, std::int64_t count) {
  const auto ending = testing::runReexecutedChild(
      {{"RORIDUD_TEST_CLIPBOARD_DISPLAY", display}, {"RORIDUD_TEST_CLIPBOARD_COUNT", std::to_string(count)}});
  return ending.exited && ending.status == 42;
}

// A client that takes the clipboard and then never answers a conversion, like a hung application.
class SilentClipboardOwner {
 public:
  explicit SilentClipboardOwner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(c_, window_, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~SilentClipboardOwner() { xcb_disconnect(c_); }
  [[nodiscard]] xcb_window_t window() const { return window_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
};

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) {
      if (testing::skipsAreFailures()) FAIL() << "Xvfb did not start";
      GTEST_SKIP() << "Xvfb did not start";
    }
  }
  testing::XvfbDisplay xvfb_;
};

TEST_F(X11PasteboardTest, ContentsWrittenByOneClientAreReadWholeByAnotherAtTheSameChangeCount) {
  X11Pasteboard ours(xvfb_.display());
  X11Pasteboard other(xvfb_.display());
  EXPECT_EQ(ours.changeCount(), 0) << "nobody owns the clipboard yet";
  EXPECT_TRUE(itemsOf(ours).empty());

  const std::int64_t cleared = other.clearContents();
  ASSERT_GT(cleared, 0);
  EXPECT_EQ(ours.changeCount(), cleared);
  EXPECT_TRUE(itemsOf(ours).empty()) << "an owner offering nothing is an empty clipboard";

  // A large representation goes out in parts; the others whole.
  const Pasteboard::Item written = {{"text/plain;charset=utf-8", toBytes("h\xC3\xA9llo")},
                                    {"text/html", toBytes("<b>h\xC3\xA9llo</b>")},
                                    {"application/x-roridud-test", patternBytes(3 * 1024 * 1024 + 5, 3)}};
  ASSERT_TRUE(other.writeItems({written}));
  EXPECT_EQ(itemsOf(ours), std::vector<Pasteboard::Item>{written});
  EXPECT_EQ(ours.string("text/html"), "<b>h\xC3\xA9llo</b>");
  EXPECT_EQ(ours.string("image/png"), std::nullopt);
  EXPECT_EQ(ours.changeCount(), cleared) << "writing after the clear keeps its count";
  EXPECT_EQ(other.changeCount(), cleared) << "both clients see one count";

  // Several items become one item offering all their types; the first item's bytes win for a repeated type.
  EXPECT_EQ(X11SelectionReader(xvfb_.display()).changeCount(soon()), cleared) << "a new connection too";
  EXPECT_TRUE(anotherProcessSeesCount(xvfb_.display(), cleared));
  const std::int64_t again = other.clearContents();
  EXPECT_NE(again, cleared) << "a clear right after another still moves the count";
  ASSERT_TRUE(other.writeItems({{{"a/one", toBytes("1")}, {"a/both", toBytes("first")}},
                                {{"a/two", toBytes("2")}, {"a/both", toBytes("second")}}}));
  EXPECT_EQ(itemsOf(ours), (std::vector<Pasteboard::Item>{
                              {{"a/one", toBytes("1")}, {"a/two", toBytes("2")}, {"a/both", toBytes("first")}}}));

  // Taking the clipboard over ends the other client's ownership: its writes fail and the count moves.
  const std::int64_t taken = ours.clearContents();
  EXPECT_NE(taken, again);
  EXPECT_FALSE(other.setString("late", Pasteboard::kPlainTextType));
  EXPECT_EQ(other.changeCount(), taken);
  ASSERT_TRUE(ours.setString("secret", Pasteboard::kPlainTextType));
  ASSERT_TRUE(ours.setString("", Pasteboard::kConcealedType));
  EXPECT_EQ(other.string(X11Pasteboard::kPasswordManagerHintType), "secret")
      << "concealed contents are marked for clipboard managers";
  EXPECT_EQ(itemsOf(other).at(0).size(), 3u);
  EXPECT_EQ(itemsOf(ours), (std::vector<Pasteboard::Item>{
                              {{"text/plain;charset=utf-8", toBytes("secret")}, {std::string(Pasteboard::kConcealedType), {}}}}))
      << "the writer reads back what it wrote, so a restore of concealed contents verifies";
}

TEST_F(X11PasteboardTest, ReadsStayWithinTheirBoundsAndAnUnresponsiveOwnerTimesOut) {
  X11Pasteboard owner(xvfb_.display());
  X11SelectionReader reader(xvfb_.display());
  ASSERT_GT(owner.clearContents(), 0);
  ASSERT_TRUE(owner.writeItems({{{"a/small", Bytes(100, 1)}, {"a/large", Bytes(600 * 1024, 2)}}}));

  const struct {
    const char* name;
    X11SelectionReader::Limits limits;
    X11SelectionReadFailure failure;
  } cases[] = {
      {"one type too many", {.maximumTypes = 1}, X11SelectionReadFailure::tooManyTypes},
      {"a type name too long", {.maximumTypeNameBytes = 6}, X11SelectionReadFailure::typeNameTooLarge},
      {"sent whole, over the limit", {.maximumRepresentationBytes = 99}, X11SelectionReadFailure::representationTooLarge},
      {"sent in parts, over the limit",
       {.maximumRepresentationBytes = 500 * 1024},
       X11SelectionReadFailure::representationTooLarge},
      {"over the total", {.maximumTotalBytes = 600 * 1024}, X11SelectionReadFailure::totalSizeExceeded},
  };
  for (const auto& c : cases) {
    const auto answer = reader.read(soon(), c.limits);
    ASSERT_TRUE(std::holds_alternative<X11SelectionReadFailure>(answer)) << c.name;
    EXPECT_EQ(std::get<X11SelectionReadFailure>(answer), c.failure) << c.name;
  }
  const auto whole = reader.read(soon());
  ASSERT_TRUE(std::holds_alternative<X11SelectionContents>(whole)) << "a refused read leaves nothing behind";
  EXPECT_EQ(std::get<X11SelectionContents>(whole).representations.size(), 2u);

  SilentClipboardOwner hung(xvfb_.display());
  const auto started = std::chrono::steady_clock::now();
  const auto answer = reader.read(started + 200ms);
  ASSERT_TRUE(std::holds_alternative<X11SelectionReadFailure>(answer));
  EXPECT_EQ(std::get<X11SelectionReadFailure>(answer), X11SelectionReadFailure::timedOut);
  EXPECT_EQ(reader.changeCount(std::chrono::steady_clock::now() + 200ms),
            X11SelectionReader::changeCountOf(hung.window(), 0))
      << "an owner that gives no timestamp is known by its window alone";
  EXPECT_TRUE(anotherProcessSeesCount(xvfb_.display(), X11SelectionReader::changeCountOf(hung.window(), 0)));
  EXPECT_FALSE(owner.setString("late", Pasteboard::kPlainTextType));
}

}  // namespace
}  // namespace roridud
