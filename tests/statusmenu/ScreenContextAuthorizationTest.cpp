/*
 * Checks the round trip of a screen-context grant from file to tray text. The fixture gives each
 * test a temporary home. A grant is stored through write() or planted as raw text with place(),
 * then comes back through read(), which answers with no value for the files refused here.
 * ScreenContextMenuRendering::make turns a state, an optional grant and an optional receipt into
 * titles and flags, and apply() puts them on a StatusMenuController, whose dump shows the rows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "screen/ScreenContextPolicy.hpp"
#include "statusmenu/ScreenContextAuthorization.hpp"
#include "statusmenu/StatusMenuController.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

// The grant file sits under a temporary home, so no test touches the user's own configuration.
class ScreenContextAuthorizationTest : public ::testing::Test {
 protected:
  // Puts raw text where the reader looks, bypassing write(), so a test can plant content that
  // write() would not produce. The default mode is 0600 in a 0700 directory, the same as write()
  // leaves, so a refusal then comes from the content. Calling it again truncates the earlier text.
  void place(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // mode is set and before anything reads the file.
    std::ofstream(file) << text;
    // Set after the write because a newly created file gets its mode from the umask; this call
    // replaces the mode whatever that was.
    fs::permissions(file, mode);
  }

  testing::TemporaryDirectory home;
  // Built from home, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path file = ScreenContextAuthorizationFile::path(home.path());
};

// The capitals and trailing dot of "Docs.Example.com." must survive the round trip: the grant is
// stored as given, with no normalizing on the way out or in.
TEST_F(ScreenContextAuthorizationTest, WritesOwnerOnlyAndReadsBackTheGrant) {
  const ScreenContextGrant browser{"org.mozilla.firefox", "Firefox", "Docs.Example.com."};
  ScreenContextAuthorizationFile::write(browser, file);
  EXPECT_EQ(file, home.path() / ".config/roridud/screen-context.json");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits of st_mode and leaves the permission bits for the
  // comparison.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(ScreenContextAuthorizationFile::read(file), browser);

  // No name: written as "", read back as none; no domain: the key is absent.
  const ScreenContextGrant editor{"org.gnome.TextEditor", std::nullopt, std::nullopt};
  ScreenContextAuthorizationFile::write(editor, file);
  std::ifstream in(file);
  // Compared as parsed JSON, so the spacing write() chooses does not matter, while a stray
  // "domain" key would still fail the test.
  const json::Value written = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(written, json::parse(R"({"version":1,"bundle_id":"org.gnome.TextEditor","application_name":""})"));
  EXPECT_EQ(ScreenContextAuthorizationFile::read(file), editor);

  ScreenContextAuthorizationFile::remove(file);
  EXPECT_FALSE(fs::exists(file));
  ScreenContextAuthorizationFile::remove(file);  // absent: ignored
}

TEST_F(ScreenContextAuthorizationTest, RefusesEveryFileItShouldIgnore) {
  EXPECT_EQ(ScreenContextAuthorizationFile::read(file), std::nullopt);  // absent
  // In order: another version, an empty id, a missing name, a version of the wrong type, a domain
  // of the wrong type, text that is not JSON, and a well-formed object that is too long. The last
  // is 51 + 5000 + 2 = 5053 bytes; the test below reads one of 3853 bytes and gets its grant, so
  // the limit lies between.
  const std::vector<std::string> refused = {
      R"({"version":2,"bundle_id":"a.b","application_name":"B"})",
      R"({"version":1,"bundle_id":"","application_name":"B"})",
      R"({"version":1,"bundle_id":"a.b"})",
      R"({"version":"1","bundle_id":"a.b","application_name":"B"})",
      R"({"version":1,"bundle_id":"a.b","application_name":"B","domain":7})",
      "not json",
      R"({"version":1,"bundle_id":"a.b","application_name":")" + std::string(5000, 'x') + "\"}",
  };
  for (const std::string& text : refused) {
    place(text);
    // The message is cut to 80 bytes so that the long case does not flood the log.
    EXPECT_EQ(ScreenContextAuthorizationFile::read(file), std::nullopt) << text.substr(0, 80);
  }
  // Readable by others: refused as insecure.
  place(R"({"version":1,"bundle_id":"a.b","application_name":"B"})",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The mode here is 0604 and the text is well formed, so the one extra read bit is what causes
  // the refusal.
  EXPECT_EQ(ScreenContextAuthorizationFile::read(file), std::nullopt);
  // A symbolic link to a good file: refused.
  const fs::path target = home.path() / "elsewhere.json";
  place(R"({"version":1,"bundle_id":"a.b","application_name":"B"})");
  // The rename keeps the 0600 mode that place() has just set, so the link's target would pass if
  // read directly and the link alone is under test.
  fs::rename(file, target);
  fs::create_symlink(target, file);
  EXPECT_EQ(ScreenContextAuthorizationFile::read(file), std::nullopt);
  // Removes the link, not its target. Without this the next place() would write through the link,
  // and the read after it would be refused again.
  fs::remove(file);

  // An extra key is ignored; a domain that normalizes to nothing valid leaves the policy without one while the
  // grant keeps it as stored.
  place(R"({"version":1,"bundle_id":"org.mozilla.firefox","application_name":"","domain":"LOCALHOST.","x":[1]})");
  const auto grant = ScreenContextAuthorizationFile::read(file);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->domain, "LOCALHOST.");
  EXPECT_TRUE(ScreenContextPolicy::forAuthorizedApplication(grant->bundleID, *grant->domain).allowedBrowserDomains.empty());
  // The empty name falls back to the last part of the id, "firefox", and the domain is shown as
  // stored.
  EXPECT_EQ(grant->scopeLabel(), "firefox · LOCALHOST.");
}

// The file and the id are outside input like the window's own name: what the tray shows of them is one clean line.
TEST_F(ScreenContextAuthorizationTest, NamesFromTheFileAndTheIdReachTheTrayCleaned) {
  struct Case {
    std::string bundleID;  // these three as JSON spells them
    std::string name;
    std::string domain;
    std::string root;
    std::string scope;
  };
  // Long enough to need cutting, yet short enough for the reader to accept the file: the titles
  // keep 64 of the 3800 letters.
  const std::string longName(3800, 'n');
  for (const Case& c : std::vector<Case>{
           {"org.gnome.TextEditor", R"(Text\u202eEditor)", R"(docs\u001b[2J.example.com)",
            "屏幕上下文 · 已开启 · TextEditor", "授权范围 · TextEditor · docs[2J.example.com"},
           {"org.gnome.TextEditor", R"(Text\nEditor\r\u0007)", "", "屏幕上下文 · 已开启 · Text Editor",
            "授权范围 · Text Editor"},
           {"a.b", longName, "", "屏幕上下文 · 已开启 · " + std::string(64, 'n'), "授权范围 · " + std::string(64, 'n')},
           // A name holding a credential is no name: the id's last part stands in, cleaned in its turn.
           {"org.gnome.TextEditor", "password=hunter2", "", "屏幕上下文 · 已开启 · TextEditor", "授权范围 · TextEditor"},
           {R"(org.Edit\u202eor\u001b)", "", "", "屏幕上下文 · 已开启 · Editor", "授权范围 · Editor"},
           {"org.password=hunter2", "", "", "屏幕上下文 · 已开启 · selected app", "授权范围 · selected app"},
       }) {
    // An empty domain leaves the key out altogether, which is how a grant without a domain is
    // stored.
    place(R"({"version":1,"bundle_id":")" + c.bundleID + R"(","application_name":")" + c.name + "\"" +
          (c.domain.empty() ? std::string() : R"(,"domain":")" + c.domain + "\"") + "}");
    const auto grant = ScreenContextAuthorizationFile::read(file);
    ASSERT_TRUE(grant) << c.root;
    const auto r = ScreenContextMenuRendering::make(ScreenContextState::ready, grant, nullptr, Date{});
    EXPECT_EQ(r.rootTitle, c.root) << c.name.substr(0, 40);
    EXPECT_EQ(r.scopeTitle, c.scope) << c.name.substr(0, 40);
  }
}

// The grant has no name, so the titles take "TextEditor" from its id. In these five states capture
// is enabled in ready alone, while the toggle is also checked when capturing or paused.
TEST_F(ScreenContextAuthorizationTest, SubmenuWordsPerState) {
  const ScreenContextGrant unnamed{"org.gnome.TextEditor", std::nullopt, std::nullopt};
  struct Case {
    ScreenContextState state;
    std::string root;
    std::string toggle;
    bool checked;
    bool capture;
  };
  for (const Case& c : std::vector<Case>{
           {ScreenContextState::off, "屏幕上下文 · 关闭", "开启屏幕上下文", false, false},
           {ScreenContextState::ready, "屏幕上下文 · 已开启 · TextEditor", "关闭并清除屏幕上下文", true, true},
           {ScreenContextState::capturing, "屏幕上下文 · 正在捕获", "关闭并清除屏幕上下文", true, false},
           {ScreenContextState::paused, "屏幕上下文 · 已暂停", "恢复屏幕上下文", true, false},
           {ScreenContextState::unavailable, "屏幕上下文 · 不可用", "重新检查屏幕上下文", false, false}}) {
    const auto r = ScreenContextMenuRendering::make(c.state, unnamed, nullptr, Date{});
    EXPECT_EQ(r.rootTitle, c.root);
    EXPECT_EQ(r.toggleTitle, c.toggle);
    EXPECT_EQ(r.toggleChecked, c.checked);
    EXPECT_EQ(r.captureEnabled, c.capture);
    EXPECT_EQ(r.statusSymbol, c.checked ? "checkmark.circle.fill" : "minus.circle");
    // The scope row does not depend on the state: it names the grant even when the feature is off.
    EXPECT_EQ(r.scopeTitle, "授权范围 · TextEditor");
  }
  EXPECT_EQ(ScreenContextMenuRendering::make(ScreenContextState::off, std::nullopt, nullptr, Date{}).scopeTitle,
            "授权范围 · 未设置");
  // An id made of dots has no last part to show, so the fixed words take over.
  EXPECT_EQ((ScreenContextGrant{"...", std::nullopt, std::nullopt}.statusLabel()), "selected app");

  ScreenContextReceipt receipt;
  receipt.applicationName = "Text Editor";
  receipt.expiresAt = Date{100};
  // Captures the receipt by reference, so the later changes to wholeWindowRead show in the next
  // call.
  const auto receiptTitle = [&](double now) {
    return ScreenContextMenuRendering::make(ScreenContextState::ready, unnamed, &receipt, Date{now}).receiptTitle;
  };
  // The remaining time is rounded down: 100 - 40.5 = 59.5 gives 59, and 0.5 gives 0 with the
  // receipt still shown. At exactly 100 it has expired and the row says there is none.
  EXPECT_EQ(receiptTitle(40.5), "最近凭证 · Text Editor · 59 秒后过期");
  EXPECT_EQ(receiptTitle(99.5), "最近凭证 · Text Editor · 0 秒后过期");
  EXPECT_EQ(receiptTitle(100), "最近凭证 · 无");
  receipt.wholeWindowRead = false;
  EXPECT_EQ(receiptTitle(40.5), "最近凭证 · Text Editor · 部分窗口 · 59 秒后过期");
  receipt.wholeWindowRead = true;

  StatusMenuController menu(nullptr);
  // apply() copies the rendering onto the controller's existing rows. With now at 40 the receipt
  // has 100 - 40 = 60 seconds left.
  ScreenContextMenuRendering::make(ScreenContextState::ready, unnamed, &receipt, Date{40}).apply(menu);
  EXPECT_NE(menu.dump().find("屏幕上下文 · 已开启 · TextEditor {rectangle.inset.filled.and.person.filled}\n"
                             "  状态 · 已开启 · TextEditor {checkmark.circle.fill} (off)\n"
                             "  授权范围 · TextEditor (off)\n"
                             "  最近凭证 · Text Editor · 60 秒后过期 (off)\n"
                             "  ---\n"
                             "  [x] 关闭并清除屏幕上下文\n"
                             "  捕获当前窗口一次\n"),
            std::string::npos)
      << menu.dump();
}

}  // namespace
}  // namespace roridud
