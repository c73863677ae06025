#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/ScreenContextPolicy.hpp"
#include "screen/ScreenContextRef.hpp"

namespace roridud {
namespace {

ScreenWindowCandidate window(std::string bundle, std::string name, std::string title) {
  return {7, std::move(bundle), std::move(name), std::move(title), std::nullopt, std::nullopt};
}

TEST(ScreenContextPolicyTest, PermitsOnlyTheAuthorizedApplicationOutsideDeniedTitlesAndUnverifiedBrowsers) {
  ScreenContextPolicy editor = ScreenContextPolicy::forAuthorizedApplication("Mousepad");
  ScreenContextPolicy keyring = ScreenContextPolicy::forAuthorizedApplication("org.KeePassXC.KeePassXC");
  ScreenContextPolicy browser = ScreenContextPolicy::forAuthorizedApplication("firefox", "  Docs.Example.ORG. ");
  const std::string digest(64, 'a');
  ScreenWindowCandidate verified = window("firefox", "Firefox", "Docs");
  verified.browserDomain = "docs.example.org";
  verified.browserPageDigest = digest;
  ScreenWindowCandidate shortDigest = verified;
  shortDigest.browserPageDigest = std::string(63, 'a');
  ScreenWindowCandidate subdomain = verified;
  subdomain.browserDomain = "a.docs.example.org";
  ScreenWindowCandidate parent = verified;
  parent.browserDomain = "example.org";
  // A browser known only by its desktop entry.
  ScreenWindowCandidate declared = window("waterfox", "waterfox", "Docs");
  declared.declaredBrowser = true;
  struct Case {
    const char* name;
    const ScreenContextPolicy& policy;
    ScreenWindowCandidate candidate;
    bool permitted;
  };
  const Case cases[] = {
      {"allowed in another letter case", editor, window("mousepad", "Mousepad", "notes.txt"), true},
      {"another application", editor, window("xterm", "XTerm", "notes.txt"), false},
      {"allowed but denied", keyring, window("org.keepassxc.keepassxc", "KeePassXC", "Vault"), false},
      {"denied title term in capitals", editor, window("Mousepad", "Mousepad", "My PASSWORD list"), false},
      {"denied term inside a longer word", editor, window("Mousepad", "Mousepad", "passwords.txt"), false},
      {"a password asked for in Chinese", editor, window("Mousepad", "Mousepad", "输入密码"), false},
      {"a bank account in Chinese", editor, window("Mousepad", "Mousepad", "银行账户 - 网上银行"), false},
      {"a wallet in traditional Chinese", editor, window("Mousepad", "Mousepad", "我的錢包"), false},
      {"an ordinary Chinese title", editor, window("Mousepad", "Mousepad", "季度报告.txt"), true},
      {"a browser by its desktop entry", ScreenContextPolicy::forAuthorizedApplication("waterfox"), declared, false},
      {"browser without a verified page", browser, window("firefox", "Firefox", "Docs"), false},
      {"browser on the authorized domain", browser, verified, true},
      {"page digest of 63 characters", browser, shortDigest, false},
      {"subdomain of the authorized domain", browser, subdomain, false},
      {"parent of the authorized domain", browser, parent, false},
      {"a name that merely contains a browser term", ScreenContextPolicy::forAuthorizedApplication("kb"),
       window("kb", "Knowledge Base", "Home"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.policy.permits(c.candidate), c.permitted) << c.name;
  EXPECT_EQ(browser.allowedBrowserDomains, std::set<std::string>{"docs.example.org"});
}

TEST(ScreenContextTextBudgetTest, KeepsHeadAndTailWithinTheLimit) {
  const std::string hundred = std::string(1, 'A') + std::string(98, 'm') + "Z";
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + " text\n";
  struct Case {
    const char* name;
    std::string text;
    std::int64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"trimmed short text", "  abc \n", 10, "abc"},
      {"limit zero", "abc", 0, ""},
      {"no room for the marker", std::string(40, 'x'), 27, std::string(27, 'x')},
      {"one character each side", hundred, 28, "A\n[RORIDUD_MIDDLE_OMITTED]\nZ"},
      // A = 74: head of 37 cut back to the line before its last line feed, tail of 37 from after its first.
      {"line-aligned cut", lines, 100,
       "line 0 text\nline 1 text\nline 2 text\n[RORIDUD_MIDDLE_OMITTED]\nline 38 text\nline 39 text"},
      {"a Chinese character counts once", "屏幕文字", 4, "屏幕文字"},
  };
  for (const Case& c : cases) {
    const std::string bounded = ScreenContextTextBudget::bounded(c.text, c.limit);
    EXPECT_EQ(bounded, c.expected) << c.name;
  }
  std::string long12(13'000, 'q');
  EXPECT_EQ(ScreenContextTextBudget::bounded(long12, 12'000).size(), 12'000u);
}

TEST(BrowserScreenScopeTest, OnlyChromiumWindowsAreAskedAndDomainsFollowTheRule) {
  struct Target {
    const char* bundle;
    const char* name;
    const char* title;
    bool declared;
    std::optional<ScreenContextError> error;  // none: asked
  };
  const Target targets[] = {
      {"chromium", "Chromium", "Docs - Chromium", false, std::nullopt},
      {"Google-chrome", "Google-chrome", "Docs", false, std::nullopt},
      {"chromium", "Chromium", "Bank Account - Chromium", false, ScreenContextError::privateBrowserWindow},
      {"firefox", "firefox", "Docs", false, ScreenContextError::browserIdentityUnavailable},
      {"firefox", "firefox", "Bank Account overview", false, ScreenContextError::privateBrowserWindow},
      {"org.example.kb", "Knowledge Base", "Home", false, ScreenContextError::browserIdentityUnavailable},
      // Named like no browser, but its desktop entry says it is one.
      {"floorp", "floorp", "Docs", true, ScreenContextError::browserIdentityUnavailable},
      {"floorp", "floorp", "无痕浏览 - Floorp", true, ScreenContextError::privateBrowserWindow},
  };
  EXPECT_FALSE(BrowserScreenScope::validateBrowserTarget("mousepad", "Mousepad", "notes", false));
  for (const Target& t : targets) {
    try {
      EXPECT_TRUE(BrowserScreenScope::validateBrowserTarget(t.bundle, t.name, t.title, t.declared)) << t.title;
      EXPECT_EQ(t.error, std::nullopt) << t.bundle << " / " << t.title << " was asked";
    } catch (const ScreenContextFailure& failure) {
      EXPECT_EQ(failure.code(), t.error) << t.bundle << " / " << t.title;
    }
  }
  const std::string label63(63, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefghi.";
  long254.resize(254);
  const std::pair<std::string, bool> domains[] = {
      {"", false}, {"localhost", false}, {"printer.local", false}, {"a..b", false}, {"-a.com", false},
      {"a-.com", false}, {"a.com:443", false}, {"[::1]", false}, {"a_b.com", false},
      {std::string(64, 'a') + ".com", false}, {long254, false}, {label63 + ".com", true}, {"intranet", true},
      {"10.0.0.1", true}, {"例子.中国", true}};
  for (const auto& [domain, valid] : domains) EXPECT_EQ(VerifiedBrowserPage::isValidDomain(domain), valid) << domain;
  EXPECT_EQ(VerifiedBrowserPage::normalizeAllowedDomain("  Docs.Example.ORG. "), "docs.example.org");
  EXPECT_EQ(VerifiedBrowserPage::normalizeAllowedDomain("localhost"), std::nullopt);
}

TEST(VerifiedBrowserPageTest, TheBrowsersAnswerBecomesTheHostAndTheDigestOfTheExactURL) {
  const std::string exact = "HTTPS://Docs.Example.ORG./a?q=1#Part";
  const VerifiedBrowserPage page = VerifiedBrowserPage::parse(" " + exact + "\n", "Normal\n");
  EXPECT_EQ(page, (VerifiedBrowserPage{"docs.example.org", crypto::sha256Hex(exact)}));
  EXPECT_EQ(VerifiedBrowserPage::parse("http://127.0.0.1:8765/a.html", "normal").domain, "127.0.0.1");
  const std::string prefix = "https://example.org/";
  const std::string longest = prefix + std::string(8'192 - prefix.size(), 'a');
  EXPECT_EQ(VerifiedBrowserPage::parse(longest, "normal").domain, "example.org");
  struct Refusal {
    std::string url;
    const char* mode;
    ScreenContextError error;
  };
  const Refusal refusals[] = {
      {"https://example.org/", "incognito", ScreenContextError::privateBrowserWindow},
      {"", "private", ScreenContextError::privateBrowserWindow},
      {longest + "a", "normal", ScreenContextError::browserIdentityUnavailable},
      {"", "normal", ScreenContextError::browserIdentityUnavailable},
      {"about:blank", "normal", ScreenContextError::browserIdentityUnavailable},
      {"file:///etc/hosts", "normal", ScreenContextError::browserIdentityUnavailable},
      {"chrome://settings/", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https://user@example.org/", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https://user:secret@example.org/", "normal", ScreenContextError::browserIdentityUnavailable},
      {"http://localhost:8080/", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https:///path", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https:example.org", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https://example.org:port/", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https://exa mple.org/", "normal", ScreenContextError::browserIdentityUnavailable},
      {"https://example.org/\x01", "normal", ScreenContextError::browserIdentityUnavailable},
  };
  for (const Refusal& r : refusals) {
    try {
      (void)VerifiedBrowserPage::parse(r.url, r.mode);
      ADD_FAILURE() << r.url << " was taken";
    } catch (const ScreenContextFailure& failure) {
      EXPECT_EQ(failure.code(), r.error) << r.url;
    }
  }
}

TEST(ScreenContextRefTest, EqualityAndTheCodedForm) {
  const ScreenContextRef reference{.ownerID = OwnerID("owner-1"),
                                   .sourceID = "screen-ephemeral",
                                   .recordID = StableRuntimeID<ContextRecordIDScope>("screen_1"),
                                   .retrievalEpoch = 3,
                                   .capturedAt = Date{100.25},
                                   .validUntil = Date{400.25},
                                   .textDigest = std::string(64, 'b'),
                                   .characterCount = 5,
                                   .bundleIdentifier = "mousepad",
                                   .applicationName = "Mousepad",
                                   .windowTitle = "notes.txt",
                                   .purpose = "User requested capture"};
  ScreenContextRef otherEpoch = reference;
  otherEpoch.retrievalEpoch = 4;
  ScreenContextRef microsecondLater = reference;
  microsecondLater.capturedAt = Date{100.250001};
  EXPECT_NE(reference, otherEpoch);
  EXPECT_NE(reference, microsecondLater);
  const ScreenContextRef copy = reference;
  EXPECT_EQ(std::hash<ScreenContextRef>{}(copy), std::hash<ScreenContextRef>{}(reference));
  EXPECT_EQ((std::unordered_set<ScreenContextRef>{reference, copy, otherEpoch, microsecondLater}.size()), 3u);
  EXPECT_EQ(ScreenContextRef::fromJson(reference.toJson()), reference);

  json::Value extra = reference.toJson();
  extra["unknown"] = "ignored";
  extra["ownerID"] = "owner-1";
  EXPECT_EQ(ScreenContextRef::fromJson(extra), reference);
  json::Value missing = reference.toJson();
  missing.erase("purpose");
  EXPECT_ANY_THROW((void)ScreenContextRef::fromJson(missing));
  json::Value emptyRecord = reference.toJson();
  emptyRecord["recordID"] = "";
  try {
    (void)ScreenContextRef::fromJson(emptyRecord);
    ADD_FAILURE() << "an empty record identifier was read";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("runtime IDs cannot be empty"), std::string::npos) << error.what();
  }
}

TEST(ScreenContextVocabularyTest, SentencesDeniedTitlesAndTheReceiptsCodedForm) {
  const std::pair<ScreenContextError, const char*> sentences[] = {
      {ScreenContextError::notEnabled, "Screen context is not enabled."},
      {ScreenContextError::noEligibleWindow, "No eligible frontmost window is available."},
      {ScreenContextError::deniedByPolicy, "The frontmost window is excluded by screen-context policy."},
      {ScreenContextError::captureUnavailable, "Sparse ScreenCaptureKit capture is unavailable."},
      {ScreenContextError::emptyRecognition, "No useful text was recognized in the selected window."},
      {ScreenContextError::windowChanged, "The selected window changed before context could be accepted."},
      {ScreenContextError::browserIdentityUnavailable, "The active browser tab URL could not be verified."},
      {ScreenContextError::privateBrowserWindow, "Private browser windows are excluded from screen context."},
      {ScreenContextError::browserIdentityTimedOut, "The active browser tab identity check timed out."},
      {ScreenContextError::captureInvalidated, "Screen context was disabled or paused while capture was in flight."},
      {ScreenContextError::secureInputActive, "Secure Event Input is active; screen context is unavailable."},
      {ScreenContextError::ocrWorkerBusy, "The bounded screen OCR worker is already processing a frame."},
      {ScreenContextError::ocrTimedOut, "Screen text recognition exceeded its hard deadline."},
  };
  for (const auto& [error, sentence] : sentences) {
    EXPECT_STREQ(ScreenContextFailure(error).what(), sentence);
    EXPECT_EQ(ScreenContextFailure(error), ScreenContextFailure(error));
  }
  // The English terms, with their Chinese ones beside them; all lower case, as titles are lower-cased to match.
  const std::set<std::string> english{"private browsing", "private window", "incognito", "inprivate", "guest mode",
                                      "password", "passkey", "keychain", "bank account", "wallet",
                                      "authentication code", "one-time code"};
  EXPECT_TRUE(std::ranges::includes(defaultDeniedTitleTerms(), english));
  for (const std::string& term : defaultDeniedTitleTerms()) EXPECT_EQ(text::lowercased(term), term);

  const ScreenContextReceipt receipt{.receiptID = "screen_" + std::string(36, 'a'),
                                     .capturedAt = Date{100.25},
                                     .expiresAt = Date{400.25},
                                     .bundleIdentifier = "mousepad",
                                     .applicationName = "Mousepad",
                                     .windowTitle = "notes.txt",
                                     .purpose = "User requested capture",
                                     .textDigest = std::string(64, 'c'),
                                     .characterCount = 12,
                                     .rawFramePersisted = false,
                                     .rawFrameUploaded = false,
                                     .wholeWindowRead = false};
  const json::Value coded = receipt.toJson();
  EXPECT_EQ(coded.size(), 12u);
  EXPECT_EQ(ScreenContextReceipt::fromJson(coded), receipt);
  ScreenContextReceipt later = receipt;
  later.expiresAt = Date{400.250001};
  EXPECT_NE(later, receipt);
  json::Value extra = coded;
  extra["unknown"] = true;
  EXPECT_EQ(ScreenContextReceipt::fromJson(extra), receipt);
  for (const auto& [key, ignored] : coded.items()) {
    json::Value missing = coded;
    missing.erase(key);
    if (key == "wholeWindowRead") {
      // Without the key, the receipt is of a whole window.
      EXPECT_TRUE(ScreenContextReceipt::fromJson(missing).wholeWindowRead);
      continue;
    }
    EXPECT_ANY_THROW((void)ScreenContextReceipt::fromJson(missing)) << key;
  }
}

}  // namespace
}  // namespace roridud
