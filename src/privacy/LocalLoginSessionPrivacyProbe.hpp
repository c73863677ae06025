#pragma once

#include <cstdint>
#include <optional>

#include "platform/LoginSessionSource.hpp"

namespace roridud {

// Whether the login session lets capture start. The raw values are the original's.
enum class LocalLoginSessionPrivacyState : std::uint8_t {
  available = 0,      // in front, logged in, unlocked, this user's
  boundary = 1,       // locked, not in front, login unfinished, or another user's
  indeterminate = 2,  // no record, or a value missing or of another kind
};

// The launch's strict reading of the login session record. Anything it cannot read never counts as available.
// Threading: no state; any thread.
class LocalLoginSessionPrivacyProbe {
 public:
  LocalLoginSessionPrivacyProbe() = delete;

  static constexpr const char* kScreenIsLockedKey = "CGSSessionScreenIsLocked";
  static constexpr const char* kOnConsoleKey = "kCGSSessionOnConsoleKey";
  static constexpr const char* kLoginDoneKey = "kCGSessionLoginDoneKey";
  static constexpr const char* kUserIDKey = "kCGSSessionUserIDKey";

  // `record` for this process's real user.
  [[nodiscard]] static LocalLoginSessionPrivacyState forThisUser(const std::optional<LoginSessionRecord>& record);
  [[nodiscard]] static LocalLoginSessionPrivacyState classify(const std::optional<LoginSessionRecord>& record,
                                                              std::uint32_t expectedUserID);
  // A Boolean as it is; a number whose 64-bit integer value is 0 or 1; nothing else.
  [[nodiscard]] static std::optional<bool> strictBoolean(const LoginSessionValue* value);
  // A number whose 64-bit integer value is in [0, 2^32); nothing else.
  [[nodiscard]] static std::optional<std::uint32_t> strictUserID(const LoginSessionValue* value);
};

}  // namespace roridud
