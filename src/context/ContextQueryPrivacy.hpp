#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace roridud {

// What a source outside the process may learn of a query: its content words, sorted, without function words,
// politeness or the words of a destructive command, at most twelve and 256 characters. A spoken request to
// delete something discloses only what is to be deleted, and nothing the sensitive-data detector finds is disclosed.
// Threading: pure; any thread.
namespace ContextQueryPrivacy {

inline constexpr std::size_t maximumTerms = 12;
inline constexpr std::size_t maximumCharacters = 256;

// May be empty: then nothing may be asked of the remote source.
[[nodiscard]] std::string minimumDisclosure(std::string_view text);

// The terms one token of the lower-cased query may give: a Han token that holds a deletion command gives only the
// command's objects, a long Han token without one gives none. Exposed for its own tests.
[[nodiscard]] std::vector<std::string> disclosureTerms(std::string_view token);

}  // namespace ContextQueryPrivacy
}  // namespace roridud
