/*
 * Writes JSON and date-times as exact text, reads date-times back, and matches and hashes texts.
 * Parsing moves one cursor through the text by way of `digits` and `literal`, checks each field as
 * it is read, then reduces the fields to seconds since 1970; formatting runs the inverse day
 * conversion. The digest functions all end in the same SHA-256 helper.
 */
#include "qa/QAFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"

namespace roridud::qa {

std::string writeSortedPlainSlashes(const json::Value& document) {
  return json::write(document, json::WriteOptions{.escapeSlashes = false});
}

std::string writeSortedEscapedSlashes(const json::Value& document) {
  return json::write(document, json::WriteOptions{.escapeSlashes = true});
}

std::string writeDeclared(const json::OrderedMembers& members) {
  return json::writeInOrder(members, json::WriteOptions{.escapeSlashes = true});
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), after Howard Hinnant's days_from_civil.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and year 399 of it, never a negative yearOfEra.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // March is month 0 here, and (153 * m + 2) / 5 gives the days before month m: 0 for March, 31
  // for April, 306 for January.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01: era 4, dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Leap days are taken out before dividing by 365. The last term matters only on the era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where without it the result would be 400.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  // Turns March-based months back: 0 to 9 become March to December, 10 and 11 become January and
  // February, which the next line moves into the following year.
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

bool leapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table unchecked; the parser tests that range before
// calling.
unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : lengths[month - 1];
}

// Exactly `count` ASCII digits at `at`; advances past them.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // On any failure `at` stays where it was; it advances only once all the digits have been read.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  at += count;
  return value;
}

bool literal(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds fractions) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !literal(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !literal(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  // The day is tested against its own month and year, so 2024-02-29 passes and 2023-02-29 is
  // refused.
  if (!day || *day < 1 || *day > daysInMonth(*year, *month) || !literal(text, at, 'T')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || *hour > 23 || !literal(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59 || !literal(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second || *second > 59) return std::nullopt;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    if (fractions == FractionalSeconds::refused) return std::nullopt;
    ++at;
    const std::size_t start = at;
    double scale = 0.1;
    // Reading stops after nine digits; a tenth is left at the cursor, where the zone is expected,
    // and so refuses the text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9) {
      fraction += scale * (text[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  if (literal(text, at, 'Z')) {
    // UTC.
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool negative = text[at] == '-';
    ++at;
    const auto offsetHours = digits(text, at, 2);
    if (!offsetHours || *offsetHours > 23 || !literal(text, at, ':')) return std::nullopt;
    const auto offsetMinutes = digits(text, at, 2);
    if (!offsetMinutes || *offsetMinutes > 59) return std::nullopt;
    offsetSeconds = (negative ? -1 : 1) * static_cast<std::int64_t>(*offsetHours * 3600 + *offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 12:00:00+02:00 becomes
  // 10:00:00 UTC.
  const std::int64_t unixSeconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                                   *second - offsetSeconds;
  return Date::fromUnixSeconds(static_cast<double>(unixSeconds) + fraction);
}

std::string formatInternetDateTime(Date date, FractionalSeconds fractions) {
  const double unix = date.unixSeconds();
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: -0.5 becomes
  // second -1 plus 0.5, written 1969-12-31T23:59:59.500Z.
  const double whole = std::floor(unix);
  auto seconds = static_cast<std::int64_t>(whole);
  // Rounds down for negative seconds too, so ofDay stays within 0 to 86399: second -1 is day -1,
  // ofDay 86399.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t ofDay = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days, year, month, day);
  char buffer[40];
  int length = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                             static_cast<long long>(year), month, day, static_cast<long long>(ofDay / 3600),
                             static_cast<long long>(ofDay / 60 % 60), static_cast<long long>(ofDay % 60));
  std::string text(buffer, static_cast<std::size_t>(length));
  if (fractions == FractionalSeconds::accepted) {
    // For a time a hair below a whole second the subtraction can round to exactly 1.0; the cap
    // then gives 999 instead of a fourth digit.
    const auto milliseconds = std::min<std::int64_t>(999, static_cast<std::int64_t>((unix - whole) * 1000));
    length = std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(milliseconds));
    text.append(buffer, static_cast<std::size_t>(length));
  }
  text += 'Z';
  return text;
}

// A window of zero or less accepts nothing, as `ahead` must be positive.
bool freshWithin(Date expiresAt, Date now, double windowSeconds) {
  const double ahead = expiresAt.secondsSince(now);
  return ahead > 0 && ahead <= windowSeconds;
}

AnchoredPattern::AnchoredPattern(std::string_view pattern) : regex_(pattern) {}

bool AnchoredPattern::matches(std::string_view value) const {
  // The encoding is tested first, so the regex only ever sees well-formed text.
  return text::isValidUtf8(value) && regex_.matchesEntirely(value);
}

bool isDigestHex(std::string_view value) {
  if (value.size() != 64) return false;
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string digestHex(ByteView data) { return crypto::sha256Hex(data); }

std::string digestHex(std::string_view text) { return crypto::sha256Hex(text); }

std::string identityDigest(std::string_view label, std::initializer_list<std::string_view> texts) {
  std::string joined(label);
  for (const std::string_view text : texts) {
    // An empty text still adds its separator, so the texts {"b", ""} and {"b"} give different
    // input to the hash.
    joined += kIdentitySeparator;
    joined += text;
  }
  return crypto::sha256Hex(joined);
}

}  // namespace roridud::qa
