#include "screen/BrowserScreenScope.hpp"

#include "base/Text.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

namespace {

bool titleNamesDeniedTerm(std::string_view windowTitle) {
  const std::string title = text::lowercased(windowTitle);
  for (const std::string& term : defaultDeniedTitleTerms()) {
    if (title.find(term) != std::string::npos) return true;
  }
  return false;
}

bool isAskableIdentifierText(std::string_view identifier) {
  if (identifier.empty()) return false;
  for (const char c : identifier) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string_view trimDots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace

const std::set<std::string>& BrowserScreenScope::browserIdentifiers() {
  static const std::set<std::string> identifiers{
      "google-chrome", "google-chrome-beta", "google-chrome-unstable", "com.google.chrome", "chromium",
      "chromium-browser", "org.chromium.chromium", "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev",
      "com.microsoft.edge", "brave-browser", "com.brave.browser", "firefox", "firefox-esr", "org.mozilla.firefox",
      "navigator", "librewolf", "io.gitlab.librewolf-community", "opera", "com.opera.opera", "vivaldi",
      "vivaldi-stable", "com.vivaldi.vivaldi", "epiphany", "org.gnome.epiphany", "falkon", "org.kde.falkon",
      "konqueror", "org.kde.konqueror", "tor browser", "org.torproject.torbrowser-launcher"};
  return identifiers;
}

const std::set<std::string>& BrowserScreenScope::askableBrowserIdentifiers() {
  static const std::set<std::string> none;
  return none;
}

const std::set<std::string>& BrowserScreenScope::browserNameTerms() {
  static const std::set<std::string> terms{"browser", "chrome", "chromium", "firefox", "safari",
                                           "edge",    "brave",  "opera",    "vivaldi"};
  return terms;
}

bool BrowserScreenScope::requiresVerifiedDomain(std::string_view bundleIdentifier, std::string_view applicationName,
                                                bool declaredBrowser) {
  if (declaredBrowser || browserIdentifiers().contains(text::lowercased(bundleIdentifier))) return true;
  const std::string name = text::lowercased(applicationName);
  for (const std::string& term : browserNameTerms()) {
    if (name.find(term) != std::string::npos) return true;
  }
  return false;
}

bool BrowserScreenScope::requiresVerifiedDomain(const ScreenWindowCandidate& candidate) {
  return requiresVerifiedDomain(candidate.bundleIdentifier, candidate.applicationName, candidate.declaredBrowser);
}

bool BrowserScreenScope::validateBrowserTarget(std::string_view bundleIdentifier, std::string_view applicationName,
                                               std::string_view windowTitle, bool declaredBrowser) {
  if (!requiresVerifiedDomain(bundleIdentifier, applicationName, declaredBrowser)) return false;
  const bool deniedTitle = titleNamesDeniedTerm(windowTitle);
  if (askableBrowserIdentifiers().contains(text::lowercased(bundleIdentifier)) && !deniedTitle &&
      isAskableIdentifierText(bundleIdentifier)) {
    return true;
  }
  throw ScreenContextFailure(deniedTitle ? ScreenContextError::privateBrowserWindow
                                         : ScreenContextError::browserIdentityUnavailable);
}

bool VerifiedBrowserPage::isValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  if (domain == "localhost" || domain.ends_with(".local")) return false;
  if (domain.find(':') != std::string_view::npos || domain.front() == '[') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const auto scalars = text::decodeUtf8(label);
    if (!scalars) return false;
    for (const char32_t c : *scalars) {
      if (c != U'-' && !text::isAlphanumeric(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> VerifiedBrowserPage::normalizeAllowedDomain(std::string_view domain) {
  const std::string lowered = text::lowercased(domain);
  std::string normalized(trimDots(text::trimmed(lowered)));
  if (!isValidDomain(normalized)) return std::nullopt;
  return normalized;
}

std::optional<VerifiedBrowserPage> FailClosedBrowserPageVerifier::resolveBrowserPage(std::string_view bundleIdentifier,
                                                                                     std::string_view applicationName,
                                                                                     std::string_view windowTitle,
                                                                                     bool declaredBrowser) {
  if (!BrowserScreenScope::validateBrowserTarget(bundleIdentifier, applicationName, windowTitle, declaredBrowser)) {
    return std::nullopt;
  }
  // An askable browser would be asked for its tab here; Linux offers no such question, so it stays unverified.
  throw ScreenContextFailure(ScreenContextError::browserIdentityUnavailable);
}

}  // namespace roridud
