#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One stored context item (a screen capture's text, a memory proposal, a personal-context entry). The meaning
// of the strings is the writing feature's.
struct ContextRecord {
  static constexpr std::string_view storeTable = "Context";

  StableRuntimeID<ContextRecordIDScope> id;
  OwnerID ownerID;
  std::string sourceID;
  std::optional<std::string> dataClass;
  std::string provenance;
  std::string content;
  // Absent: the item does not expire.
  std::optional<Date> expiresAt;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  // `dataClass` and `expiresAt` may be missing or null.
  [[nodiscard]] static ContextRecord fromJson(const json::Value& value);
  // The record of a text exactly as `json::write(toJson())` writes one whose strings need no escape and whose
  // dates are plain decimals, read without building the value (the store reads thousands at a launch); nothing
  // for any other text, which only `fromJson` over a parse can read (or refuse). Where it gives a record, that
  // is the record `fromJson` would give.
  [[nodiscard]] static std::optional<ContextRecord> fromCanonicalText(std::string_view text);
  // The source of a record's text read from its end, where the writer puts "sourceID" just before the closing
  // "updatedAt": a few bytes however long the record. Nothing unless the text ends exactly so with a source that
  // needs no escape and no quotation mark on the way is escaped; a text ending so that parses as an object holds
  // that source (its last "sourceID" member, the one a lenient parse keeps).
  [[nodiscard]] static std::optional<std::string_view> sourceIDOfCanonicalText(std::string_view text);

  friend bool operator==(const ContextRecord& a, const ContextRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && sameText(a.sourceID, b.sourceID) &&
           sameText(a.dataClass, b.dataClass) && sameText(a.provenance, b.provenance) &&
           sameText(a.content, b.content) && a.expiresAt == b.expiresAt && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
