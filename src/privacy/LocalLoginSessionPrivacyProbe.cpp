/*
 * Turns a login session record into one of three states: available, boundary or indeterminate.
 * `classify` looks up each key, and the strict readers accept only values with one clear meaning,
 * so a missing or malformed required value gives indeterminate and is never taken as available.
 * The checks run in a fixed order and the first one that fails decides the answer.
 */
#include "privacy/LocalLoginSessionPrivacyProbe.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

namespace roridud {

namespace {

// The number's value as a 64-bit integer, truncated toward zero like the system's own conversion; nothing for a
// non-number and for a double that has no such value.
std::optional<std::int64_t> loginSessionInteger(const LoginSessionValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    if (!std::isfinite(*real)) return std::nullopt;
    const double truncated = std::trunc(*real);
    // The upper bound is exclusive because 2^63 is a double but does not fit, while -2^63 does.
    // Casting a value outside this range would be undefined behaviour.
    if (truncated < -9.2233720368547758e18 || truncated >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
  }
  return std::nullopt;
}

const LoginSessionValue* loginSessionLookup(const LoginSessionRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<bool> LocalLoginSessionPrivacyProbe::strictBoolean(const LoginSessionValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* boolean = std::get_if<bool>(value)) return *boolean;
  const auto integer = loginSessionInteger(*value);
  // An empty `integer` equals neither 0 nor 1 and so falls through to nullopt, as does 2. A double
  // is truncated first: 1.9 reads as true and -0.5 as false.
  if (integer == 0) return false;
  if (integer == 1) return true;
  return std::nullopt;
}

std::optional<std::uint32_t> LocalLoginSessionPrivacyProbe::strictUserID(const LoginSessionValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto integer = loginSessionInteger(*value);
  // 4294967295 is still accepted and 4294967296 is refused, so the cast below cannot wrap into
  // another user's id. A bool is no integer here and is refused too.
  if (!integer || *integer < 0 || *integer > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*integer);
}

LocalLoginSessionPrivacyState LocalLoginSessionPrivacyProbe::classify(const std::optional<LoginSessionRecord>& record,
                                                                      std::uint32_t expectedUserID) {
  using State = LocalLoginSessionPrivacyState;
  if (!record) return State::indeterminate;
  // This key alone may be absent, which counts as not locked. When present it must be readable,
  // and a true value is a boundary whatever the other keys hold.
  if (const LoginSessionValue* locked = loginSessionLookup(*record, kScreenIsLockedKey)) {
    const auto value = strictBoolean(locked);
    if (!value) return State::indeterminate;
    if (*value) return State::boundary;
  }
  // Both keys must be present and true. The console key goes first: if it is unreadable the result
  // is indeterminate, even when the login key is false.
  for (const char* key : {kOnConsoleKey, kLoginDoneKey}) {
    const auto value = strictBoolean(loginSessionLookup(*record, key));
    if (!value) return State::indeterminate;
    if (!*value) return State::boundary;
  }
  const auto user = strictUserID(loginSessionLookup(*record, kUserIDKey));
  if (!user) return State::indeterminate;
  return *user == expectedUserID ? State::available : State::boundary;
}

LocalLoginSessionPrivacyState LocalLoginSessionPrivacyProbe::forThisUser(
    const std::optional<LoginSessionRecord>& record) {
  // `getuid` gives the real user id of this process, not the effective one.
  return classify(record, static_cast<std::uint32_t>(::getuid()));
}

}  // namespace roridud
