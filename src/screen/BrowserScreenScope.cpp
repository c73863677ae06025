/*
 * Decides whether a window belongs to a browser, refuses browser windows whose page cannot be
 * asked for, and turns a browser's answer into a domain and a digest. In resolveBrowserPage,
 * validateBrowserTarget filters the window first, the query then runs on the worker, and parse
 * checks what it said. A timer and the worker share one promise, and whichever settles it first
 * decides what the awaiting side gets. An empty result means that the application is no browser; a
 * browser that cannot be verified ends in an exception instead.
 */
#include "screen/BrowserScreenScope.hpp"

#include <cmath>

#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Promise.hpp"
#include "platform/BrowserPageQuery.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

namespace {

// The match is by substring, so a term inside a longer word counts too. Only the title is
// lower-cased here, so a term has to be lower-case to be found.
bool titleNamesDeniedTerm(std::string_view windowTitle) {
  const std::string title = text::lowercased(windowTitle);
  for (const std::string& term : defaultDeniedTitleTerms()) {
    if (title.find(term) != std::string::npos) return true;
  }
  return false;
}

// Checks the identifier as given, not its lower-cased copy, which is why both cases are allowed:
// "Google-chrome" passes, "tor browser" fails on its space.
bool isAskableIdentifierText(std::string_view identifier) {
  if (identifier.empty()) return false;
  for (const char c : identifier) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The result is a view into the argument, whose storage must outlive it. Inner dots stay:
// ".example.com." becomes "example.com", and text of dots alone becomes empty, which isValidDomain
// refuses.
std::string_view trimDots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace

// Lookups lower-case their key, so an entry with a capital letter would never match. An entry that
// is missing from askableBrowserIdentifiers makes its windows refused, not treated as an ordinary
// application's.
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

// Being listed here does not make an application a browser: validateBrowserTarget consults this
// set only after requiresVerifiedDomain has said yes, so a new entry belongs in browserIdentifiers
// too.
const std::set<std::string>& BrowserScreenScope::askableBrowserIdentifiers() {
  static const std::set<std::string> identifiers{
      "google-chrome", "google-chrome-beta", "google-chrome-unstable", "com.google.chrome", "chromium",
      "chromium-browser", "org.chromium.chromium", "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev",
      "com.microsoft.edge", "brave-browser", "com.brave.browser", "opera", "com.opera.opera", "vivaldi",
      "vivaldi-stable", "com.vivaldi.vivaldi"};
  return identifiers;
}

// These are searched for anywhere in the name, so "Microsoft Edge" is found through "edge". A
// match only demands verification; it never makes a window askable.
const std::set<std::string>& BrowserScreenScope::browserNameTerms() {
  static const std::set<std::string> terms{"browser", "chrome", "chromium", "firefox", "safari",
                                           "edge",    "brave",  "opera",    "vivaldi"};
  return terms;
}

// The three signs are alternatives and one is enough. An unlisted identifier with the name
// "Chromium Dev" still counts, through the term "chromium".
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

// The title matters only once the application counts as a browser, so a denied term in an editor's
// title still gives false. For "firefox" an ordinary title throws browserIdentityUnavailable,
// while a denied one throws privateBrowserWindow.
bool BrowserScreenScope::validateBrowserTarget(std::string_view bundleIdentifier, std::string_view applicationName,
                                               std::string_view windowTitle, bool declaredBrowser) {
  if (!requiresVerifiedDomain(bundleIdentifier, applicationName, declaredBrowser)) return false;
  const bool deniedTitle = titleNamesDeniedTerm(windowTitle);
  if (askableBrowserIdentifiers().contains(text::lowercased(bundleIdentifier)) && !deniedTitle &&
      isAskableIdentifierText(bundleIdentifier)) {
    return true;
  }
  // A denied title takes precedence over an identifier that cannot be asked, so the more specific
  // reason is reported.
  throw ScreenContextFailure(deniedTitle ? ScreenContextError::privateBrowserWindow
                                         : ScreenContextError::browserIdentityUnavailable);
}

// Walks the labels from dot to dot: "example.com" gives "example" from 0 and "com" from 8. Callers
// lower-case and trim first, because "localhost" and ".local" are compared exactly and an outer
// dot leaves an empty label. A single label such as "intranet" is accepted.
bool VerifiedBrowserPage::isValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  if (domain == "localhost" || domain.ends_with(".local")) return false;
  // A colon covers both a port and an IPv6 address. Calling front() relies on the empty check
  // above.
  if (domain.find(':') != std::string_view::npos || domain.front() == '[') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label comes from two dots in a row or a dot at either end: in "a..b" the second
    // label starts at 2 and has no bytes.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Lengths are counted in bytes but characters are judged as decoded scalars, so a non-Latin
    // label reaches the 63-byte limit with fewer letters.
    const auto scalars = text::decodeUtf8(label);
    if (!scalars) return false;
    for (const char32_t c : *scalars) {
      if (c != U'-' && !text::isAlphanumeric(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// White space goes before dots, so " .Example.com. " becomes "example.com", while ". example.com"
// keeps its inner space and is refused. The lowered copy needs a name because the trimmed views
// point into it.
std::optional<std::string> VerifiedBrowserPage::normalizeAllowedDomain(std::string_view domain) {
  const std::string lowered = text::lowercased(domain);
  std::string normalized(trimDots(text::trimmed(lowered)));
  if (!isValidDomain(normalized)) return std::nullopt;
  return normalized;
}

namespace {

// Being noreturn, it lets callers use an optional right after the check that calls it.
[[noreturn]] void unverified() { throw ScreenContextFailure(ScreenContextError::browserIdentityUnavailable); }

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// What no URL holds unescaped: a browser's answer with one of them is no URL it could show.
bool isForbiddenInURL(char32_t c) {
  return c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'\\' || c == U'^' || c == U'`' || c == U'{' ||
         c == U'|' || c == U'}';
}

// The host of an "http" or "https" URL with an authority and no user or password; throws otherwise.
std::string_view hostOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) unverified();
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(url[i], i == 0)) unverified();
  }
  const std::string scheme = text::lowercased(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") unverified();
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) unverified();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) unverified();
  std::string_view host = authority;
  // A bracketed IPv6 authority is left whole, and isValidDomain then refuses it for its bracket.
  // Searching from the right leaves any earlier colon in the host, where it is refused too. An
  // empty port, as in "example.com:", is accepted.
  if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos && !authority.starts_with('[')) {
    for (const char c : authority.substr(port + 1)) {
      if (c < '0' || c > '9') unverified();
    }
    host = authority.substr(0, port);
  }
  if (host.empty()) unverified();
  return host;
}

// NaN needs its own test because every ordered comparison with it is false. So 0.35 stays, 5
// becomes 1 and -1 becomes 0.02, which also keeps the later conversion to nanoseconds in range.
double clampedVerifierDeadline(double seconds) {
  if (std::isnan(seconds) || seconds < 0.02) return 0.02;
  return seconds > 1 ? 1 : seconds;
}

}  // namespace

VerifiedBrowserPage VerifiedBrowserPage::parse(std::string_view rawURL, std::string_view windowMode) {
  // The mode is judged before the URL, so a window that is not normal is reported as private even
  // when its URL is unusable.
  if (text::lowercased(text::trimmed(windowMode)) != "normal") {
    throw ScreenContextFailure(ScreenContextError::privateBrowserWindow);
  }
  const std::string_view url = text::trimmed(rawURL);
  if (url.empty() || url.size() > 8'192) unverified();
  const auto scalars = text::decodeUtf8(url);
  if (!scalars) unverified();
  // The whole URL is scanned, path and query included, before hostOf splits it.
  for (const char32_t c : *scalars) {
    if (text::isControl(c) || isForbiddenInURL(c)) unverified();
  }
  const std::string lowered = text::lowercased(hostOf(url));
  const std::string domain(trimDots(lowered));
  if (!isValidDomain(domain)) unverified();
  // The domain is lower-cased and trimmed of dots but the digest is not, so two pages of one site
  // share the domain and differ in digest, even when only the fragment differs.
  return VerifiedBrowserPage{domain, crypto::sha256Hex(url)};
}

// A null query is accepted here and leads to a refusal only when a browser window is asked about;
// other applications still resolve to nothing.
HardDeadlineBrowserPageVerifier::HardDeadlineBrowserPageVerifier(BrowserPageQuery* query, double deadlineSeconds,
                                                                 Clock& clock)
    : query_(query),
      deadlineSeconds_(clampedVerifierDeadline(deadlineSeconds)),
      clock_(clock),
      worker_("browser-page-verifier", clock) {}

Task<std::optional<VerifiedBrowserPage>> HardDeadlineBrowserPageVerifier::resolveBrowserPage(CapturableWindow window) {
  if (!BrowserScreenScope::validateBrowserTarget(window.applicationIdentifier, window.applicationName, window.title,
                                                 window.declaredBrowser)) {
    co_return std::nullopt;
  }
  // A window whose process is unknown cannot be matched with the browser's answer.
  if (query_ == nullptr || !window.processIdentifier) unverified();
  Executor& executor = co_await detail::currentExecutor();
  // Both callbacks hold copies of this promise. The first trySettle wins and the later one has no
  // effect, so a late answer cannot replace a timeout.
  Promise<std::optional<VerifiedBrowserPage>> gate;
  Future<std::optional<VerifiedBrowserPage>> answer = gate.future();
  // For 0.35 seconds this is 350,000,000 nanoseconds, passed to the query as 350 milliseconds. The
  // lower bound of 0.02 keeps that timeout at 20 milliseconds or more.
  const auto deadline = std::chrono::nanoseconds(static_cast<std::int64_t>(deadlineSeconds_ * 1e9));
  // Started before the question is posted, so time spent waiting behind an earlier question counts
  // against the deadline.
  TimerHandle timer = clock_.scheduleAfter(deadline, executor, [gate]() mutable {
    (void)gate.trySettle(Outcome<std::optional<VerifiedBrowserPage>>::failure(
        std::make_exception_ptr(ScreenContextFailure(ScreenContextError::browserIdentityTimedOut))));
  });
  // Everything is captured by value because the question may still run after a timeout has ended
  // this coroutine and its locals.
  worker_.post([query = query_, gate, process = *window.processIdentifier, title = std::move(window.title),
                timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline)]() mutable {
    // Asked only while someone still waits: a question queued behind a browser that did not answer is not put.
    if (gate.isSettled()) return;
    std::optional<Outcome<std::optional<VerifiedBrowserPage>>> outcome;
    // A missing answer, a refusal from parse and an exception from the query all end in the catch,
    // so each reaches the awaiting side as a failure and none escapes on the worker.
    try {
      const auto said = query->query(process, title, timeout);
      if (!said) unverified();
      outcome.emplace(Outcome<std::optional<VerifiedBrowserPage>>::success(
          VerifiedBrowserPage::parse(said->rawURL, said->windowMode)));
    } catch (...) {
      outcome.emplace(Outcome<std::optional<VerifiedBrowserPage>>::failure(std::current_exception()));
    }
    (void)gate.trySettle(std::move(*outcome));
  });
  // Cancels the timer on return and on exception alike, so an answered question leaves no timer
  // pending.
  struct CancelOnExit {
    TimerHandle& timer;
    ~CancelOnExit() { timer.cancel(); }
  } cancelOnExit{timer};
  co_return co_await std::move(answer);
}

}  // namespace roridud
