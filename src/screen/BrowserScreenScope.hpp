#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "platform/WindowPixelCapture.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

class BrowserPageQuery;
class Clock;

// Which applications are browsers whose windows may be read only with a verified page, and whether such a
// window may be asked for its page at all: only the Chromium family can be, over the accessibility bus; every
// other browser window is refused, a private or sensitive one as such.
struct BrowserScreenScope {
  BrowserScreenScope() = delete;

  // Lower-case application identifiers of browsers: desktop-file ids and WM_CLASS classes.
  [[nodiscard]] static const std::set<std::string>& browserIdentifiers();
  // Lower-case identifiers of the browsers whose showing tab can be asked for: the Chromium family.
  [[nodiscard]] static const std::set<std::string>& askableBrowserIdentifiers();
  // Parts of lower-cased application names that mark a browser.
  [[nodiscard]] static const std::set<std::string>& browserNameTerms();

  // A browser: its desktop entry says so (`declaredBrowser`), or it is one of the browsers known by identifier, or
  // its name has a browser word. The entry is what finds every browser; the other two stay for a window whose
  // application has no entry.
  [[nodiscard]] static bool requiresVerifiedDomain(std::string_view bundleIdentifier, std::string_view applicationName,
                                                   bool declaredBrowser);
  [[nodiscard]] static bool requiresVerifiedDomain(const ScreenWindowCandidate& candidate);
  // False for an application that is no browser; true for a browser window that may be asked; throws
  // ScreenContextFailure privateBrowserWindow for a title with a denied term, browserIdentityUnavailable otherwise.
  static bool validateBrowserTarget(std::string_view bundleIdentifier, std::string_view applicationName,
                                    std::string_view windowTitle, bool declaredBrowser);
};

// A browser tab whose page was verified: its normalized domain and the SHA-256 of its exact URL.
struct VerifiedBrowserPage {
  std::string domain;
  std::string pageDigest;
  friend bool operator==(const VerifiedBrowserPage&, const VerifiedBrowserPage&) = default;

  // The syntactic rule for a domain: at most 253 bytes, no "localhost" or ".local", no port or bracket, labels of
  // 1 to 63 bytes of letters, digits and inner hyphens (any script).
  [[nodiscard]] static bool isValidDomain(std::string_view domain);
  // Lower-cased, trimmed of white space and then of dots; none when that is no valid domain.
  [[nodiscard]] static std::optional<std::string> normalizeAllowedDomain(std::string_view domain);
  // From a browser's answer: a window mode other than "normal" (trimmed, any case) throws ScreenContextFailure
  // privateBrowserWindow; a URL (trimmed) that is empty, over 8,192 bytes, holds a control character, does not
  // parse, is no "http" or "https" URL, names a user or password, or has no valid host throws
  // browserIdentityUnavailable. The digest is over the trimmed URL exactly as the browser wrote it.
  [[nodiscard]] static VerifiedBrowserPage parse(std::string_view rawURL, std::string_view windowMode);
};

// What the capture layer asks about a window before it is described: nothing for an application that is no
// browser, the verified page of a browser window, or the browser refusal as ScreenContextFailure.
// Threading: implementations say.
class BrowserPageVerifying {
 public:
  virtual ~BrowserPageVerifying() = default;
  [[nodiscard]] virtual Task<std::optional<VerifiedBrowserPage>> resolveBrowserPage(CapturableWindow window) = 0;
};

// Asks the browser under a hard deadline: the awaiting side has the page, a refusal or browserIdentityTimedOut
// by then, whatever the browser does. The question runs on a serial worker of its own and is itself bounded by the
// deadline; a question that still runs (a browser that does not answer) keeps the worker, and the next one waits
// behind it within its own deadline. Without a query (a desktop that offers none) no browser is verified.
// Threading: `resolveBrowserPage` from any executor, which it resumes on; the query is called on the worker alone.
class HardDeadlineBrowserPageVerifier final : public BrowserPageVerifying {
 public:
  static constexpr double kDefaultDeadlineSeconds = 0.35;

  // `deadlineSeconds` is held to 0.02...1 (not a number: 0.02). The query and the clock must outlive it.
  HardDeadlineBrowserPageVerifier(BrowserPageQuery* query, double deadlineSeconds, Clock& clock);

  [[nodiscard]] Task<std::optional<VerifiedBrowserPage>> resolveBrowserPage(CapturableWindow window) override;
  [[nodiscard]] double deadlineSeconds() const { return deadlineSeconds_; }

 private:
  BrowserPageQuery* const query_;
  const double deadlineSeconds_;
  Clock& clock_;
  // Last: drained before the query it calls may go.
  SerialQueue worker_;
};

}  // namespace roridud
