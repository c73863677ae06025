/*
 * Decides whether a window may be read, writes and reads capture receipts as JSON, and shortens
 * captured text to a character limit. A policy is built for one application with at most one
 * browser domain; refusal() then tests a candidate against its rules in a fixed order and reports
 * the first that fails. The only state that lasts between calls is a constant set of denied
 * identifiers. The shortening counts grapheme clusters, not bytes, so a cut does not split one.
 */
#include "screen/ScreenContextPolicy.hpp"

#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "screen/BrowserScreenScope.hpp"

namespace roridud {

namespace {

std::set<std::string> lowercasedAll(const std::set<std::string>& values) {
  std::set<std::string> lowered;
  for (const std::string& value : values) lowered.insert(text::lowercased(value));
  return lowered;
}

std::string joined(const std::vector<std::string_view>& characters, std::size_t begin, std::size_t end) {
  std::string result;
  for (std::size_t index = begin; index < end; ++index) result.append(characters[index]);
  return result;
}

}  // namespace

const std::set<std::string>& ScreenContextPolicy::defaultDeniedBundleIdentifiers() {
  static const std::set<std::string> identifiers{
      "org.keepassxc.keepassxc", "keepassxc", "bitwarden", "com.bitwarden.desktop", "1password",
      "org.gnome.seahorse.application", "seahorse", "gcr-prompter", "org.gnome.keyring.systemprompter",
      "org.gnome.keyring.privateprompter"};
  return identifiers;
}

ScreenContextPolicy ScreenContextPolicy::forAuthorizedApplication(std::string bundleIdentifier,
                                                                  std::string_view domain) {
  ScreenContextPolicy policy;
  policy.allowedBundleIdentifiers.insert(std::move(bundleIdentifier));
  // A domain that does not normalize is dropped and leaves the domain set empty: the policy can
  // still permit a non-browser application, while a browser window that reaches the domain check
  // gets domainNotAllowed.
  if (auto normalized = VerifiedBrowserPage::normalizeAllowedDomain(domain)) {
    policy.allowedBrowserDomains.insert(std::move(*normalized));
  }
  policy.deniedTitleTerms = defaultDeniedTitleTerms();
  policy.ttl = kApplicationTTLSeconds;
  policy.maximumCharacters = kApplicationMaximumCharacters;
  return policy;
}

std::optional<ScreenContextPolicy::Refusal> ScreenContextPolicy::refusal(const ScreenWindowCandidate& candidate) const {
  const std::string bundle = text::lowercased(candidate.bundleIdentifier);
  // An empty allowed set refuses every window here. The denied set wins over the allowed one: an
  // application named in both passes this line and is stopped by the next.
  if (!lowercasedAll(allowedBundleIdentifiers).contains(bundle)) return Refusal::applicationNotAllowed;
  if (lowercasedAll(deniedBundleIdentifiers).contains(bundle)) return Refusal::applicationDenied;
  const std::string title = text::lowercased(candidate.windowTitle);
  for (const std::string& term : deniedTitleTerms) {
    // The term may stand anywhere in the title, inside a longer word too: "bank" refuses
    // "Databank". An empty term would be found in every title.
    if (title.find(text::lowercased(term)) != std::string::npos) return Refusal::titleDenied;
  }
  if (!BrowserScreenScope::requiresVerifiedDomain(candidate)) return std::nullopt;
  if (!candidate.browserDomain || !candidate.browserPageDigest || candidate.browserPageDigest->size() != 64) {
    return Refusal::browserPageUnverified;
  }
  const auto domain = VerifiedBrowserPage::normalizeAllowedDomain(*candidate.browserDomain);
  if (!domain || !allowedBrowserDomains.contains(*domain)) return Refusal::domainNotAllowed;
  return std::nullopt;
}

json::Value ScreenContextReceipt::toJson() const {
  return json::Value{{"receiptID", receiptID},
                     {"capturedAt", json::fromDate(capturedAt)},
                     {"expiresAt", json::fromDate(expiresAt)},
                     {"bundleIdentifier", bundleIdentifier},
                     {"applicationName", applicationName},
                     {"windowTitle", windowTitle},
                     {"purpose", purpose},
                     {"textDigest", textDigest},
                     {"characterCount", characterCount},
                     {"rawFramePersisted", rawFramePersisted},
                     {"rawFrameUploaded", rawFrameUploaded},
                     {"wholeWindowRead", wholeWindowRead}};
}

ScreenContextReceipt ScreenContextReceipt::fromJson(const json::Value& value) {
  json::asObject(value);
  return ScreenContextReceipt{.receiptID = json::get<std::string>(value, "receiptID"),
                              .capturedAt = json::get<Date>(value, "capturedAt"),
                              .expiresAt = json::get<Date>(value, "expiresAt"),
                              .bundleIdentifier = json::get<std::string>(value, "bundleIdentifier"),
                              .applicationName = json::get<std::string>(value, "applicationName"),
                              .windowTitle = json::get<std::string>(value, "windowTitle"),
                              .purpose = json::get<std::string>(value, "purpose"),
                              .textDigest = json::get<std::string>(value, "textDigest"),
                              .characterCount = json::get<std::int64_t>(value, "characterCount"),
                              .rawFramePersisted = json::get<bool>(value, "rawFramePersisted"),
                              .rawFrameUploaded = json::get<bool>(value, "rawFrameUploaded"),
                              .wholeWindowRead = json::getOptional<bool>(value, "wholeWindowRead").value_or(true)};
}

std::string ScreenContextTextBudget::bounded(std::string_view input, std::int64_t maximumCharacters) {
  const std::string_view trimmedText = text::trimmed(input);
  // Tested before the cast below, where a negative limit would turn into a huge unsigned one.
  if (maximumCharacters < 1) return {};
  const std::vector<std::string_view> characters = text::graphemes(trimmedText);
  const auto limit = static_cast<std::size_t>(maximumCharacters);
  if (characters.size() <= limit) return std::string(trimmedText);
  // With a limit of 126 and the 26-character marker, 100 characters remain: 50 for the head and 50
  // for the tail. An odd remainder gives its extra character to the tail.
  const std::int64_t available = maximumCharacters - kMarkerCharacters;
  // A limit of 27 leaves one character beside the marker, too few for a head and a tail, so the
  // first 27 characters are returned without a marker.
  if (available < 2) return joined(characters, 0, limit);
  const auto headCount = static_cast<std::size_t>(available / 2);
  const auto tailCount = static_cast<std::size_t>(available) - headCount;
  std::size_t headEnd = headCount;
  // Looks back for the last line break in the head. With 100 available, a break at index 16 or
  // later ends the head there; an earlier one would cost too much text, so the cut stays at 50.
  for (std::size_t index = headCount; index-- > 0;) {
    if (characters[index] != "\n") continue;
    if (index >= static_cast<std::size_t>(available / 6)) headEnd = index;
    break;
  }
  const std::size_t tailBegin = characters.size() - tailCount;
  std::size_t tailStart = tailBegin;
  // Looks forward for the first line break in the tail and starts after it if at least a third of
  // the tail is left: 16 characters of 50. Later breaks are not considered.
  for (std::size_t index = tailBegin; index < characters.size(); ++index) {
    if (characters[index] != "\n") continue;
    if (characters.size() - (index + 1) >= tailCount / 3) tailStart = index + 1;
    break;
  }
  const std::string head = joined(characters, 0, headEnd);
  const std::string tail = joined(characters, tailStart, characters.size());
  return std::string(text::trimmed(head)) + std::string(kMarker) + std::string(text::trimmed(tail));
}

}  // namespace roridud
