#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/Regex.hpp"

// The forms every QA document shares, in one place, so that the modes and the outside runner
// (tools/qa-runner/qa_format.py) agree on each byte: the JSON writers, the date-times, the anchored patterns
// and the digests.
namespace roridud::qa {

// ---- JSON writers (all compact: no space, no line break, no final newline) ---------------------------------

// Keys in ascending byte order; "/" left as it is. The resource campaign's receipts and result, the
// live-performance provenance and the long-form export.
[[nodiscard]] std::string writeSortedPlainSlashes(const json::Value& document);
// Keys in ascending byte order; "/" written "\/". The visual campaign's status and motion documents.
[[nodiscard]] std::string writeSortedEscapedSlashes(const json::Value& document);
// A flat record's members in the order given (its declaration order), "/" written "\/": the encoder's default
// form, which the synthetic campaign's result keeps. Readers find keys by name; the order is no part of it.
[[nodiscard]] std::string writeDeclared(const json::OrderedMembers& members);

// ---- Date-times -------------------------------------------------------------------------------------------

enum class FractionalSeconds { refused, accepted };

// An internet date-time: "YYYY-MM-DDTHH:MM:SS" with an upper-case "T", then "Z" or "+HH:MM" / "-HH:MM", every
// field within its calendar range (no leap second, no 24:00). With `accepted`, a "." and one to nine digits
// may follow the seconds. Anything else (a lower-case "t" or "z", a space, "+0100", a missing zone, trailing
// bytes) is refused: nullopt.
[[nodiscard]] std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds fractions);
// In UTC with "Z"; with `accepted`, three fractional digits (milliseconds, rounded down).
[[nodiscard]] std::string formatInternetDateTime(Date date, FractionalSeconds fractions);

// True when `expiresAt` lies strictly after `now` and at most `windowSeconds` after it.
[[nodiscard]] bool freshWithin(Date expiresAt, Date now, double windowSeconds);

// ---- Patterns ----------------------------------------------------------------------------------------------

// A pattern that must match the whole value. A search for "^...$" would let a value with a final line break
// through (ICU's "$" matches before one), so the match is of the whole text; ill-formed UTF-8 never matches.
// Threading: immutable once built; any thread.
class AnchoredPattern {
 public:
  explicit AnchoredPattern(std::string_view pattern);
  [[nodiscard]] bool matches(std::string_view value) const;

 private:
  Regex regex_;
};

// "^[a-f0-9]{64}$": a bare lower-case SHA-256, the only digest form of the QA documents.
[[nodiscard]] bool isDigestHex(std::string_view value);

// ---- Digests -----------------------------------------------------------------------------------------------

// SHA-256 as 64 lower-case hexadecimal digits, without the "sha256:" prefix of stored digests elsewhere.
[[nodiscard]] std::string digestHex(ByteView data);
[[nodiscard]] std::string digestHex(std::string_view text);

// The separator of the identity digests' texts.
inline constexpr std::string_view kIdentitySeparator = "\x1f";
// The SHA-256 of the label and the texts, in order, joined with U+001F (no separator before the label or after
// the last text). The labels are those of "qa/QAIdentityLabels.hpp".
[[nodiscard]] std::string identityDigest(std::string_view label, std::initializer_list<std::string_view> texts);

}  // namespace roridud::qa
