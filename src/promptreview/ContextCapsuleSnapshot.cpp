/*
 * Turns a screen-context snapshot into the lines shown on the review card. Free text such as
 * names, titles and reasons passes through cleaned(), and the parts are then put together with one
 * shared separator. The current time is an argument, so the same snapshot and time give the same
 * text.
 */
#include "promptreview/ContextCapsuleSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Text.hpp"

namespace roridud {

namespace {

constexpr std::string_view separator = " · ";

// One line of at most `limit` characters: breaks become spaces, the ends are trimmed, then the text is cut, so a
// cut text may end in a space.
std::string cleaned(std::string_view text, std::size_t limit) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(text::graphemePrefix(text::trimmed(line), limit));
}

// The separator depends on the line so far, not on the part: an empty part in the middle would
// leave two separators in a row, so callers drop or replace empty parts first.
std::string joined(const std::vector<std::string>& parts) {
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line += separator;
    line += part;
  }
  return line;
}

}  // namespace

// A missing expiry counts as not included, and so does one equal to now.
bool ContextCapsuleSnapshot::defaultsToIncluded(Date now) const {
  return std::holds_alternative<ContextCapsuleStatus::Ready>(status.value) && characterCount > 0 && expiresAt &&
         *expiresAt > now;
}

std::string ContextCapsuleSnapshot::metadataLine(Date now) const {
  if (const auto* blocked = std::get_if<ContextCapsuleStatus::Blocked>(&status.value)) {
    return detail("Local capture · Blocked · Uncheck to send without screen context", blocked->reason);
  }
  if (const auto* failed = std::get_if<ContextCapsuleStatus::Failed>(&status.value)) {
    return detail("Local capture · Failed", failed->reason);
  }
  if (const auto* revoked = std::get_if<ContextCapsuleStatus::Revoked>(&status.value)) {
    return detail("Local capture · Revoked", revoked->reason);
  }
  if (std::holds_alternative<ContextCapsuleStatus::Resolving>(status.value)) {
    return "Local capture · Resolving current screen context…";
  }
  // Only the ready state gets this far. Captured 75 s ago, expiring in 45 s, with 1234 characters:
  // "Local capture · Ready · 1m 15s old · TTL 45s · 1,234 chars".
  return joined({
      "Local capture",
      defaultsToIncluded(now) ? "Ready" : "Expired · Uncheck to send without screen, or Cancel and start again",
      capturedAt ? compactDuration(now.secondsSince(*capturedAt)) + " old" : "age unknown",
      expiresAt ? "TTL " + compactDuration(std::max(0.0, expiresAt->secondsSince(now))) : "TTL unknown",
      formattedCount(characterCount) + " chars",
  });
}

std::string ContextCapsuleSnapshot::destinationLine() const {
  if (!destination.remoteName) return "Local capture stays on this computer";
  const std::string name = cleaned(*destination.remoteName, 100);
  // A remote name that is blank after cleaning is still a remote destination, so the sentence must
  // go on saying that the copy leaves the computer.
  if (name.empty()) {
    return "Selected copy will be sent remotely with this turn · sent copy follows task/session retention";
  }
  return "Selected copy will be sent with this turn to " + name + " · sent copy follows task/session retention";
}

std::string ContextCapsuleSnapshot::sourceLine(const std::optional<ContextCapsuleSource>& source,
                                               const ContextCapsuleStatus& status) {
  if (!source) {
    // The numbers are positions in the status variant: Blocked 0, Failed 1, Revoked 2, Resolving
    // 3, with Ready as the default. Reordering the alternatives would silently change these texts.
    switch (status.value.index()) {
      case 0: return "Screen context blocked";
      case 1: return "Screen context unavailable";
      case 2: return "Screen context access revoked";
      case 3: return "Current app and window";
      default: return "Screen context";
    }
  }
  std::vector<std::string> parts;
  std::string application = cleaned(source->applicationName, 80);
  parts.push_back(application.empty() ? "Unknown app" : std::move(application));
  // The pairs hold pointers to the optionals, hence the double dereference below. A blank
  // application, no domain and the title "Notes" give "Unknown app · Notes".
  for (const auto& [text, limit] : {std::pair{&source->domain, 120}, std::pair{&source->windowTitle, 160}}) {
    if (!*text) continue;
    std::string part = cleaned(**text, static_cast<std::size_t>(limit));
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return joined(parts);
}

// A missing reason and a blank one both give the bare prefix.
std::string ContextCapsuleSnapshot::detail(const std::string& prefix, const std::optional<std::string>& reason) {
  const std::string cleanedReason = cleaned(reason.value_or(""), 180);
  return cleanedReason.empty() ? prefix : prefix + std::string(separator) + cleanedReason;
}

std::string ContextCapsuleSnapshot::compactDuration(double seconds) {
  const double whole = std::floor(seconds);
  // NaN, infinity and negative values become 0 here, since converting NaN or infinity to an
  // integer is undefined.
  const long long s = std::isfinite(whole) && whole > 0 ? static_cast<long long>(whole) : 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) {
    const long long m = s / 60;
    const long long r = s % 60;
    return r == 0 ? std::to_string(m) + "m" : std::to_string(m) + "m " + std::to_string(r) + "s";
  }
  // 3675 s gives h = 1 and m = 61 % 60 = 1, so "1h 1m"; exactly 3600 s gives "1h".
  const long long h = s / 3600;
  const long long m = (s / 60) % 60;
  return m == 0 ? std::to_string(h) + "h" : std::to_string(h) + "h " + std::to_string(m) + "m";
}

std::string ContextCapsuleSnapshot::formattedCount(std::int64_t count) {
  // Adding one before negating keeps the smallest 64-bit value from overflowing: -1234 becomes
  // 1233, then 1234 as unsigned. The sign is put back at the end.
  const std::string digits = std::to_string(count < 0 ? -(count + 1) + std::uint64_t{1} : std::uint64_t(count));
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for "1234567" at i = 1 (six
    // left) and i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return count < 0 ? "-" + grouped : grouped;
}

}  // namespace roridud
