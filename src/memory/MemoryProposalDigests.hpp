#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "memory/MemoryProposalMetadata.hpp"

// The digests that bind a memory proposal: the proposal binding (the metadata's `exactDigest`, sent to the
// destination as the write's exact digest), the legacy binding of stored versions 1 and 2, and the terminal
// binding kept once a finished proposal's content is scrubbed. Pure functions; any thread.
namespace roridud::memory_digest {

// The source identifier of every proposal record: it marks the record as a proposal, not as a memory.
inline constexpr std::string_view proposalTag = "__memory_write_v1_proposal__";

// Each component as its UTF-8 byte count (8 bytes, big-endian) followed by its bytes; the SHA-256 of the whole
// as 64 lowercase hexadecimal digits. Boundaries matter: "ab" + "c" and "a" + "bc" differ.
[[nodiscard]] std::string hashComponents(const std::vector<std::string_view>& components);
// "none", or "some:" and the decimal bits of the date's binary64 seconds since 2001: only bit-identical dates
// share an identity.
[[nodiscard]] std::string dateIdentity(const std::optional<Date>& date);
// Exactly 64 characters, each one of "0123456789abcdef".
[[nodiscard]] bool isSHA256Hex(std::string_view text);

// Version 3, over the metadata's fixed fields, the owner, the record's identifier and its exact content.
[[nodiscard]] std::string proposalBindingDigest(std::string_view ownerID, std::string_view proposalID,
                                                const MemoryProposalMetadata& metadata, std::string_view content);
// Versions 1 and 2: the fields joined with U+001F; binds neither the display name nor the expiry.
[[nodiscard]] std::string legacyProposalBindingDigest(std::string_view ownerID, std::string_view recordID,
                                                      const MemoryProposalMetadata& metadata,
                                                      std::string_view content);
// The metadata as stored (its state and disposition, not the terminal digest itself) and the record's expiry;
// never the content.
[[nodiscard]] std::string terminalBindingDigest(std::string_view ownerID, std::string_view recordID,
                                                const MemoryProposalMetadata& metadata,
                                                const std::optional<Date>& recordExpiresAt);
// "memory-" and the first 32 hexadecimal digits of the SHA-256 of `ownerID` + `separator` + `rest`.
[[nodiscard]] std::string shortMemoryID(std::string_view ownerID, std::string_view separator, std::string_view rest);

}  // namespace roridud::memory_digest
