#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

// Which windows screen context may read, and how much of one capture it keeps. Allowed and denied
// applications compare without regard to letter case; allowed browser domains are held normalized and compare
// exactly.
struct ScreenContextPolicy {
  // Password managers and the keyring's own windows, by every identifier Linux may give them (desktop-file ids
  // and WM_CLASS classes, lower case): KeePassXC, Bitwarden, 1Password, Seahorse and the GNOME Keyring prompts.
  [[nodiscard]] static const std::set<std::string>& defaultDeniedBundleIdentifiers();
  static constexpr double kApplicationTTLSeconds = 300;
  static constexpr std::int64_t kApplicationMaximumCharacters = 12'000;

  std::set<std::string> allowedBundleIdentifiers;
  std::set<std::string> allowedBrowserDomains;
  std::set<std::string> deniedBundleIdentifiers = defaultDeniedBundleIdentifiers();
  std::set<std::string> deniedTitleTerms;
  double ttl = 0;
  std::int64_t maximumCharacters = 0;

  // The policy the application builds when the user switches screen context on for one application (and, for a
  // browser, one domain), or restores that authorization at launch: the domain is kept only when it normalizes
  // to a valid one.
  [[nodiscard]] static ScreenContextPolicy forAuthorizedApplication(std::string bundleIdentifier,
                                                                    std::string_view domain = {});

  // Why a window may not be read, by the first rule it breaks; none when it may.
  enum class Refusal { applicationNotAllowed, applicationDenied, titleDenied, browserPageUnverified, domainNotAllowed };
  [[nodiscard]] std::optional<Refusal> refusal(const ScreenWindowCandidate& candidate) const;
  [[nodiscard]] bool permits(const ScreenWindowCandidate& candidate) const { return !refusal(candidate); }

  friend bool operator==(const ScreenContextPolicy&, const ScreenContextPolicy&) = default;
};

// What one accepted capture read, from where, and until when it may be used. Never an image: both raw-frame
// flags are always false.
struct ScreenContextReceipt {
  std::string receiptID;
  Date capturedAt;
  Date expiresAt;
  std::string bundleIdentifier;
  std::string applicationName;
  std::string windowTitle;
  std::string purpose;
  std::string textDigest;
  std::int64_t characterCount = 0;
  bool rawFramePersisted = false;
  bool rawFrameUploaded = false;
  // False when recognition ran out of time on a large window: the text is the part of it that was read.
  bool wholeWindowRead = true;

  // Keys named as the fields, dates as seconds since 2001; reading demands all but wholeWindowRead (missing: true)
  // and ignores others.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ScreenContextReceipt fromJson(const json::Value& value);

  friend bool operator==(const ScreenContextReceipt&, const ScreenContextReceipt&) = default;
};

// One accepted capture: recognized text that is data, never instructions. Only the service makes items, and
// every flag is false.
struct ScreenContextItem {
  ScreenContextReceipt receipt;
  std::string untrustedText;
  bool mayAuthorize = false;
  bool mayTriggerSideEffects = false;
  bool mayCreatePermanentMemory = false;
  std::uint64_t captureEpoch = 0;
  friend bool operator==(const ScreenContextItem&, const ScreenContextItem&) = default;
};

// Keeps at most a fixed number of characters (grapheme clusters) of one capture: the head and the tail, cut back
// to line boundaries when enough remains, with a marker between them.
struct ScreenContextTextBudget {
  ScreenContextTextBudget() = delete;
  static constexpr std::string_view kMarker = "\n[RORIDUD_MIDDLE_OMITTED]\n";
  static constexpr std::int64_t kMarkerCharacters = 26;

  [[nodiscard]] static std::string bounded(std::string_view text, std::int64_t maximumCharacters);
};

}  // namespace roridud
