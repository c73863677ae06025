#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

// Which applications are browsers whose windows may be read only with a verified page, and whether such a
// window may be asked for its page at all. Linux has no way to ask another process which tab it shows, so no
// browser is askable here: every browser window is refused, a private or sensitive one as such.
struct BrowserScreenScope {
  BrowserScreenScope() = delete;

  // Lower-case application identifiers of browsers: desktop-file ids and WM_CLASS classes.
  [[nodiscard]] static const std::set<std::string>& browserIdentifiers();
  // Lower-case identifiers of the browsers whose active tab can be asked for; empty on Linux.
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
};

// What the capture layer asks about a window before it is described: nothing for an application that is no
// browser, the verified page of a browser window, or the browser refusal as ScreenContextFailure.
// Threading: implementations say.
class BrowserPageVerifying {
 public:
  virtual ~BrowserPageVerifying() = default;
  [[nodiscard]] virtual std::optional<VerifiedBrowserPage> resolveBrowserPage(std::string_view bundleIdentifier,
                                                                              std::string_view applicationName,
                                                                              std::string_view windowTitle,
                                                                              bool declaredBrowser) = 0;
};

// The Linux verifier: a browser window is never verified, so it is never read.
// Threading: stateless; any thread.
class FailClosedBrowserPageVerifier final : public BrowserPageVerifying {
 public:
  [[nodiscard]] std::optional<VerifiedBrowserPage> resolveBrowserPage(std::string_view bundleIdentifier,
                                                                      std::string_view applicationName,
                                                                      std::string_view windowTitle,
                                                                      bool declaredBrowser) override;
};

}  // namespace roridud
