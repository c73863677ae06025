#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/SecretBytes.hpp"
#include "context/ContextSourceManifest.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/SecureLocalStore.hpp"

namespace roridud {

// The decrypted picture of one local source's context records, in store order (creation time, then
// identifier), as of one change mark of the store's context table: a search of it opens no box. Only what a
// search of that source can answer with is kept; expiry is left to the search, which knows the time.
// Its texts live in memory that is wiped when it is given back.
// Threading: none of its own; its source serializes the use of it.
class LocalContextIndex {
 public:
  using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  struct Entry {
    std::int64_t rowID = 0;
    std::int64_t createdAtMs = 0;
    WipedString recordID;
    // Resolved: the record's own class, or the one its source gives records without one.
    std::string dataClass;
    WipedString content;
    // The content lower-cased once, for the word matching.
    WipedString loweredContent;
    // The provenance before any proposal's bookkeeping.
    WipedString provenance;
    std::optional<Date> expiresAt;
  };
  using Entries = std::vector<Entry, WipingAllocator<Entry>>;

  // The entry of a stored record for the source of `manifest`, or none when that source never answers with it:
  // another source's record, no content, or a class the source cannot resolve or does not hold.
  [[nodiscard]] static std::optional<Entry> entryFor(const PersonalContextSourceManifest& manifest,
                                                     SecureStoreRowRecord<ContextRecord>&& row);

  // Whether a stored record's text may be one `entryFor` keeps: false only when its source is plainly another
  // one, which is told without decoding the record (the memory writer's proposals share the table, and
  // decoding them was most of a build).
  [[nodiscard]] static bool mayHoldEntry(const PersonalContextSourceManifest& manifest, std::string_view plaintext);

  using RowSeals = std::vector<SecureLocalStore::Transaction::RowSeal>;

  // `entries` in any order (they are put in store order); `seals` of every row of the owner they were read
  // from, by rowid.
  LocalContextIndex(SecureLocalStore::Transaction::ChangeMark mark, Entries entries, RowSeals seals);

  [[nodiscard]] const SecureLocalStore::Transaction::ChangeMark& mark() const { return mark_; }
  [[nodiscard]] const Entries& entries() const { return entries_; }

  // Brings the picture to `mark`: the entries of the rows `changedRowIDs` (sorted) go, and `fresh`, what those
  // rows hold now, come in at their places.
  void apply(SecureLocalStore::Transaction::ChangeMark mark, const std::vector<std::int64_t>& changedRowIDs,
             Entries fresh);
  // The rowids (sorted) whose seal in `now` is not the one the picture was read under: rows written, removed or
  // added since, by any connection (a row brought forward by `apply` since may be among them; never is a row
  // that changed left out), and of those the ones `now` still holds, to be read again.
  struct Resealed {
    std::vector<std::int64_t> changed;
    std::vector<std::int64_t> present;
  };
  [[nodiscard]] Resealed rowsResealedIn(const RowSeals& now) const;
  // As `apply`, and the picture's seals become `now`.
  void reseal(SecureLocalStore::Transaction::ChangeMark mark, const std::vector<std::int64_t>& changedRowIDs,
              Entries fresh, RowSeals now);

 private:
  SecureLocalStore::Transaction::ChangeMark mark_;
  Entries entries_;
  RowSeals seals_;
};

}  // namespace roridud
