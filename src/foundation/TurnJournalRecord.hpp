#pragma once

#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

// One record of an owner's turn journal in the store: the meta record, a page of the ring or the style profile,
// each holding its payload's JSON as bytes.
struct TurnJournalRecord {
  static constexpr std::string_view storeTable = "Journal";

  // "journal_meta", "journal_page_0" ... "journal_page_24" or "style_profile".
  std::string id;
  OwnerID ownerID;
  Bytes payload;
  Date createdAt;
  Date updatedAt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static TurnJournalRecord fromJson(const json::Value& value);

  friend bool operator==(const TurnJournalRecord& a, const TurnJournalRecord& b) {
    return sameText(a.id, b.id) && a.ownerID == b.ownerID && a.payload == b.payload && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
