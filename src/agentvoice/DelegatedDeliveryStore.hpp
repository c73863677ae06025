#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentvoice/DelegatedSpeech.hpp"

namespace roridud {

// The remembered fate of one delegated event: what keeps a request from being spoken twice, across restarts too.
struct DelegatedDeliveryRecord {
  std::string eventID;
  std::string fingerprint;
  double firstSeenAt = 0;  // seconds since 1970; start of the event's 600 s life
  double updatedAt = 0;
  std::int64_t hardFailures = 0;
  std::int64_t deferrals = 0;
  std::optional<DelegatedDeliveryResolution> outcome;

  friend bool operator==(const DelegatedDeliveryRecord&, const DelegatedDeliveryRecord&) = default;
};

// ".delivery-tombstones.v1" in the queue folder: {"version": 1, "records": [...]}, owner-only, at most 256 KiB.
// The records are the in-memory array in its order; the helpers below are that array's rules.
struct DelegatedDeliveryStore {
  static constexpr const char* fileName = ".delivery-tombstones.v1";
  static constexpr std::int64_t maximumBytes = 262'144;
  static constexpr double settledLifetimeSeconds = 604'800;
  static constexpr std::size_t maximumRecords = 1'024;

  [[nodiscard]] static std::string encode(const std::vector<DelegatedDeliveryRecord>& records);
  // Nothing for another version, a missing key, a mistyped value or an outcome outside the four raw values.
  [[nodiscard]] static std::optional<std::vector<DelegatedDeliveryRecord>> decode(std::string_view text);

  // Settled records older than seven days go; past 1,024 records the newest by `updatedAt` stay (a stable sort,
  // the array then newest first).
  static void prune(std::vector<DelegatedDeliveryRecord>& records, double now);
  // The encoded store, after the oldest settled records went until it fits its bytes, which ordinary records fill
  // at about 900 and the longest ids allowed at about 300. Throws SecureLocalFileFailure (tooLarge) when the
  // unsettled records alone do not fit.
  [[nodiscard]] static std::string encodeWithinBound(std::vector<DelegatedDeliveryRecord>& records);
  // The last record of the event: its id, or its fingerprint when that is not empty.
  [[nodiscard]] static const DelegatedDeliveryRecord* find(const std::vector<DelegatedDeliveryRecord>& records,
                                                           std::string_view eventID, std::string_view fingerprint);
  // Every match of the record's id or (non-empty) fingerprint is replaced by the record, appended at the end.
  static void replace(std::vector<DelegatedDeliveryRecord>& records, DelegatedDeliveryRecord record);

  // The records of the file, pruned; empty when there is no readable, decodable file.
  [[nodiscard]] static std::vector<DelegatedDeliveryRecord> load(const std::filesystem::path& url, double now);
  // Writes `encodeWithinBound(records)`, whose drops stay in `records`. Throws SecureLocalFileFailure or a JSON
  // error.
  static void save(const std::filesystem::path& url, std::vector<DelegatedDeliveryRecord>& records);
};

}  // namespace roridud
