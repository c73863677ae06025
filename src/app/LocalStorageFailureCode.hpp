#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace roridud {

// The stable log code for why the owner identity or the encrypted store could not be had at launch: the
// identity's, the store key's and the store's failures by case (with the secret store's status or SQLite's code
// where they carry one), anything else as "unknown_" and its type.
[[nodiscard]] std::string localStorageFailureCode(const std::exception_ptr& error);

// What such a code means, in the words the tray's health row says it to a user ("系统密钥环已锁定"); the code
// itself stays in the log.
[[nodiscard]] std::string localStorageFailureWords(std::string_view code);

}  // namespace roridud
