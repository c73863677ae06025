#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sync/SyncRecords.hpp"

// What may travel through the sync folder at all. The engine applies the same checks before it seals its own
// records and after it opens another device's, so a device never accepts what it would refuse to send. Every
// refusal is a SyncError. Credentials are found by the program's one credential detector and personal data by its
// one sensitive-data filter; the policy adds its own two patterns: the forms of a credential, refused even without
// a value after them, and the paths of this device.
// Threading: stateless; any thread.
namespace roridud::sync::SyncContentPolicy {

inline constexpr std::size_t maximumPayloadBytes = 16'384;

// prohibitedContent when the text holds a credential, the form of one ("token:", "authorization :", "password is",
// "bearer" and a word, ...) or a path of this device ("file://", a drive letter, "/home/", "/root/", "/mnt/",
// "/media/", "/run/", "/tmp/", "/var/", "/users/", "/volumes/", "/private/"; any letter case).
void rejectSecretsAndPaths(std::string_view text);
// invalidRecordID unless 1 to 128 characters of letters, marks, digits, "-", ".", ":" and "_"; then the above.
void validateRecordID(std::string_view recordID);
// invalidDeviceID unless 3 to 64 characters of letters, marks, digits, "-", "." and "_".
void validateDeviceID(std::string_view deviceID);
// invalidPayload("invalid text length") when empty, over `maximum` UTF-8 bytes or holding U+0000; then the above.
void validateText(std::string_view text, std::size_t maximum);
// NFC, trimmed, each run of white space as one space; letter case kept.
[[nodiscard]] std::string normalizeCorrectionText(std::string_view text);
void validate(const SyncSettingPayload& setting);
// The entry point for every upsert, local or received.
void validate(std::string_view recordID, const SyncPayload& payload);
void validate(const SyncCorrectionTombstoneMetadata& tombstone);
// The cross-device identity of a correction: "correction_sync_" and the public digest of its content.
[[nodiscard]] std::string syncMemoryID(const SyncCorrectionPayload& correction);
// An opaque identifier: 1 to 160 UTF-8 bytes of letters, marks, numbers, ".", "_", ":" and "-".
[[nodiscard]] bool isValidOpaqueID(std::string_view text);

}  // namespace roridud::sync::SyncContentPolicy
