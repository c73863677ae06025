/*
 * Keeps a write-ahead record of the owner's preference values that a driver replaces. Each
 * authorized change is merged into a copy of the entries, encoded, written to disk and only then
 * adopted in memory. Restoring works from memory at termination and from the decoded file at
 * launch, and both paths settle their entries through the same routine. The encoder and the
 * decoder share one set of entry rules, so a journal that breaks them is neither written nor acted
 * on.
 */
#include "qa/SignedAppObserverV2DurablePreference.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "foundation/StrictObjectShapeJSON.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Events.hpp"

namespace roridud {

std::string_view describe(SignedAppObserverV2DurablePreferenceError error) {
  switch (error) {
    case SignedAppObserverV2DurablePreferenceError::invalidBinding: return "preference journal: invalid binding";
    case SignedAppObserverV2DurablePreferenceError::invalidValue: return "preference journal: invalid value";
    case SignedAppObserverV2DurablePreferenceError::journalUnavailable: return "preference journal: unavailable";
  }
  return "preference journal: error";
}

namespace {

using Preference = SignedAppObserverV2DurablePreference;
using PreferenceError = SignedAppObserverV2DurablePreferenceError;
using Journal = SignedAppObserverV2DurablePreferenceJournal;
using Recovery = SignedAppObserverV2DurablePreferenceRecovery;

constexpr std::string_view kJournalTemporarySuffix = "-durable-preference-restore.v1.json";

[[noreturn]] void refuseJournal(PreferenceError error) { throw SignedAppObserverV2DurablePreferenceFailure(error); }

// A letter, then up to 63 letters, digits, "_" or ".".
bool isPreferenceValue(std::string_view value) {
  // Plain ASCII ranges keep the answer independent of the locale and refuse every byte outside
  // ASCII.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (value.empty() || value.size() > 64 || !letter(value[0])) return false;
  return std::all_of(value.begin(), value.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.'; });
}

// Checks each earlier value against `applied` and against those before it in the list. With
// `applied` "c", the list "a", "b" passes, "a", "a" fails at its second element and "c" fails at
// once.
bool appliedBeforeFits(const SignedAppObserverV2DurablePreferenceEntry& entry) {
  for (auto value = entry.appliedBefore.begin(); value != entry.appliedBefore.end(); ++value) {
    if (!isPreferenceValue(*value) || *value == entry.applied ||
        std::find(entry.appliedBefore.begin(), value, *value) != value) {
      return false;
    }
  }
  return true;
}

bool entriesFit(const std::vector<SignedAppObserverV2DurablePreferenceEntry>& entries) {
  // There are two preferences, so more than two entries cannot be valid, and a journal with none
  // has nothing to restore.
  if (entries.empty() || entries.size() > 2) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!isPreferenceValue(entries[i].original) || !isPreferenceValue(entries[i].applied) ||
        !appliedBeforeFits(entries[i])) {
      return false;
    }
    // Ascending by raw value, and so no preference twice.
    if (i > 0 && !(rawValue(entries[i - 1].preference) < rawValue(entries[i].preference))) return false;
  }
  return true;
}

// The journal, one table per object; an entry's values are proven by `entriesFit`, which the encoder shares.
using JournalHeader = observer::DocumentHeader;
// The expiry travels as decimal text and becomes an integer only in `decode`, so it never passes
// through a JSON number.
struct JournalRoot {
  std::string expiresAtUnixSeconds;
};
// Holds an entry's plain text members as read; the preference name is resolved and
// `applied_before` collected in `decode`.
struct JournalEntry {
  std::string preference;
  std::string original;
  std::string applied;
};
const auto kJournalHeaderFields = JournalHeader::fields(1, Journal::kKind, JournalHeader::CampaignForms::proven);
const qa::DocumentField<JournalRoot> kJournalFields[] = {
    {.key = "expires_at_unix_s", .member = &JournalRoot::expiresAtUnixSeconds, .form = observer::isDecimalNanoseconds},
};
const qa::DocumentField<JournalEntry> kEntryFields[] = {
    {.key = "preference", .member = &JournalEntry::preference},
    {.key = "original", .member = &JournalEntry::original},
    {.key = "applied", .member = &JournalEntry::applied},
};

// The root and the elements of `entries` each have their own key set. The two array keys are added
// by hand because the field tables do not list them; `decode` reads those arrays in its own loops.
// A new journal key must be added here or to a table, and to the encoder as well.
const StrictObjectShapeJSON::ObjectKeys& journalShape() {
  static const StrictObjectShapeJSON::ObjectKeys shape = {
      {{}, qa::keysOf<JournalHeader, JournalRoot>(kJournalHeaderFields, kJournalFields, {"entries"})},
      {{"entries", "[]"}, qa::keysOf<JournalEntry>(kEntryFields, {"applied_before"})},
  };
  return shape;
}

std::uint64_t wholeUnixSeconds(Date date) {
  const double seconds = std::floor(date.unixSeconds());
  // Written as a negation so that NaN also gives 0. An instant of 0.5 s floors to 0, and 1.9 s
  // gives 1.
  if (!(seconds > 0)) return 0;
  // As a double this literal rounds up to 2^64, so every value that passes on to the cast fits in
  // 64 bits; converting a larger one would be undefined.
  if (seconds >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(seconds);
}

// For each entry in the order given: unreadable is failed, none of the driver's values is superseded, still the owner's is
// restored without a call, otherwise restored when `restore` says so.
void applyEntries(const std::vector<SignedAppObserverV2DurablePreferenceEntry>& entries,
                  const SignedAppObserverV2DurablePreferenceGuard::Current& current,
                  const SignedAppObserverV2DurablePreferenceGuard::Restore& restore, Recovery& recovery) {
  for (const auto& entry : entries) {
    const auto value = current(entry.preference);
    if (!value) {
      recovery.failed.push_back(entry.preference);
    } else if (!entry.isDriversValue(*value)) {
      // This is also where a current value equal to `original` lands when the driver never set
      // that value: with original "a", applied "b" and current "a" there is nothing to put back. A
      // superseded entry does not keep the journal alive.
      recovery.superseded.push_back(entry.preference);
    } else if (*value == entry.original || restore(entry.preference, entry.original)) {
      // The current value can equal `original` here only if the driver set that same value too;
      // otherwise `restore` was called and answered true.
      recovery.restored.push_back(entry.preference);
    } else {
      recovery.failed.push_back(entry.preference);
    }
  }
}

}  // namespace

bool SignedAppObserverV2DurablePreferenceEntry::isDriversValue(std::string_view value) const {
  return value == applied || std::find(appliedBefore.begin(), appliedBefore.end(), value) != appliedBefore.end();
}

// Everything is checked before the document is built, so a refused journal produces no bytes.
Bytes Journal::encoded() const {
  if (!observer::isIdentifier(campaignID) || !qa::isDigestHex(nonce) || !qa::isDigestHex(scenarioPlanSHA256) ||
      expiresAtUnixSeconds == 0 || !entriesFit(entries)) {
    refuseJournal(PreferenceError::invalidBinding);
  }
  json::Value list = json::Value::array();
  for (const auto& entry : entries) {
    list.push_back({{"preference", std::string(rawValue(entry.preference))},
                    {"original", entry.original},
                    {"applied", entry.applied},
                    {"applied_before", entry.appliedBefore}});
  }
  const json::Value document = {{"schema_version", 1},
                                {"kind", std::string(kKind)},
                                {"content_free", true},
                                {"campaign_id", campaignID},
                                {"nonce", nonce},
                                {"scenario_plan_sha256", scenarioPlanSHA256},
                                {"expires_at_unix_s", std::to_string(expiresAtUnixSeconds)},
                                {"entries", list}};
  const std::string text = qa::writeSortedPlainSlashes(document);
  // The number of earlier values has no limit of its own, so the size is the bound. A 64-character
  // value takes 67 bytes with its quotes and comma, so fewer than 123 of them can fit in 8,192
  // bytes.
  if (static_cast<std::int64_t>(text.size()) > kMaximumBytes) refuseJournal(PreferenceError::invalidBinding);
  return Bytes(text.begin(), text.end());
}

Journal Journal::decode(ByteView data) {
  // The size test comes first, so oversized input is refused without its shape being examined.
  if (static_cast<std::int64_t>(data.size()) > kMaximumBytes || !StrictObjectShapeJSON::validate(data, journalShape())) {
    refuseJournal(PreferenceError::invalidBinding);
  }
  Journal journal;
  // JSON errors raised while reading the members are turned into the same refusal as a broken
  // rule, so callers have one failure to handle.
  try {
    const json::Value document = json::parse(data);
    JournalHeader header;
    JournalRoot root;
    qa::decodeFields<JournalHeader>(document, kJournalHeaderFields, header);
    qa::decodeFields<JournalRoot>(document, kJournalFields, root);
    if (!qa::fieldsHold<JournalHeader>(header, kJournalHeaderFields) ||
        !qa::fieldsHold<JournalRoot>(root, kJournalFields)) {
      refuseJournal(PreferenceError::invalidBinding);
    }
    const std::string& expires = root.expiresAtUnixSeconds;
    const auto parsed = std::from_chars(expires.data(), expires.data() + expires.size(), journal.expiresAtUnixSeconds);
    // Both tests matter: a number above the 64-bit range sets `ec`, while text such as "12x"
    // parses as 12 and is caught only because the end pointer stops at the "x".
    if (parsed.ec != std::errc() || parsed.ptr != expires.data() + expires.size()) {
      refuseJournal(PreferenceError::invalidBinding);
    }
    journal.campaignID = header.campaignID;
    journal.nonce = header.nonce;
    journal.scenarioPlanSHA256 = header.scenarioPlanSHA256;
    for (const json::Value& element : json::getArray(document, "entries")) {
      JournalEntry decoded;
      qa::decodeFields<JournalEntry>(element, kEntryFields, decoded);
      const auto preference = fromRawValue<Preference>(decoded.preference);
      // One unknown preference name refuses the whole journal, so the entries beside it are not
      // applied on their own.
      if (!preference) refuseJournal(PreferenceError::invalidBinding);
      SignedAppObserverV2DurablePreferenceEntry entry{*preference, decoded.original, decoded.applied, {}};
      for (const json::Value& value : json::getArray(element, "applied_before")) {
        entry.appliedBefore.push_back(json::as<std::string>(value));
      }
      journal.entries.push_back(std::move(entry));
    }
  } catch (const json::JsonException&) {
    refuseJournal(PreferenceError::invalidBinding);
  }
  // These rules compare entries with each other and values within an entry, which the per-field
  // checks cannot do, so they run once the list is complete.
  if (!entriesFit(journal.entries)) refuseJournal(PreferenceError::invalidBinding);
  return journal;
}

SignedAppObserverV2DurablePreferenceGuard::SignedAppObserverV2DurablePreferenceGuard(
    const SignedAppObserverV2DriverBinding& binding, std::filesystem::path directoryURL, WallClock clock)
    : campaignID_(binding.campaignID),
      nonce_(binding.nonce),
      scenarioPlanSHA256_(binding.scenarioPlanSHA256),
      directoryURL_(std::move(directoryURL)),
      clock_(std::move(clock)) {}

void SignedAppObserverV2DurablePreferenceGuard::authorizeMutation(Preference preference, const std::string& original,
                                                                  const std::string& applied) {
  if (!isPreferenceValue(original) || !isPreferenceValue(applied)) refuseJournal(PreferenceError::invalidValue);
  // All edits go to a copy. If encoding or writing throws, `entries_` still matches the last
  // journal that was written.
  auto next = entries_;
  const auto known = next.find(preference);
  if (known != next.end()) {
    auto& entry = known->second;
    // For a known preference the `original` argument is ignored. Authorizing the value already
    // applied leaves the entry as it is but still rewrites the journal with a later expiry.
    if (entry.applied != applied) {
      // Returning to an earlier value moves it out of the list: with `applied` "b" and earlier
      // "a", authorizing "a" gives `applied` "a" and earlier "b". Without the erase, "a" would
      // stand in both places and the encoder would refuse the entry.
      std::erase(entry.appliedBefore, applied);
      entry.appliedBefore.push_back(std::exchange(entry.applied, applied));
    }
  } else {
    next.emplace(preference, SignedAppObserverV2DurablePreferenceEntry{preference, original, applied, {}});
  }
  // The expiry is one day after this change, so each further authorization moves it forward.
  Journal journal{campaignID_, nonce_, scenarioPlanSHA256_, wholeUnixSeconds(clock_()) + 86'400, {}};
  // The map's order is the declaration order, which is the raw values' ascending order.
  for (const auto& [key, entry] : next) journal.entries.push_back(entry);
  // Encoded outside the `try`, so `invalidBinding` reaches the caller as it is and only file
  // failures become `journalUnavailable`.
  const Bytes bytes = journal.encoded();
  try {
    SecureLocalFile::atomicWrite(bytes, directoryURL_ / std::string(Journal::kFileName), Journal::kMaximumBytes);
  } catch (const SecureLocalFileFailure&) {
    refuseJournal(PreferenceError::journalUnavailable);
  }
  // Adopted last, once the file holds the same entries.
  entries_ = std::move(next);
}

Recovery SignedAppObserverV2DurablePreferenceGuard::restoreAll(const Current& current, const Restore& restore) {
  Recovery recovery;
  if (entries_.empty()) return recovery;
  std::vector<SignedAppObserverV2DurablePreferenceEntry> entries;
  for (const auto& [key, entry] : entries_) entries.push_back(entry);
  applyEntries(entries, current, restore, recovery);
  // One failure keeps all entries, including those already restored. That makes a retry harmless:
  // a restored preference now reads as the owner's value, so it is either superseded or counted as
  // restored without a call, and only the failed one is attempted again.
  if (recovery.failed.empty()) {
    entries_.clear();
    SecureLocalFile::removeFile(Journal::kFileName, directoryURL_);
  }
  recovery.journalCleared = recovery.failed.empty();
  return recovery;
}

std::optional<Recovery> SignedAppObserverV2DurablePreferenceGuard::recoverAtLaunch(
    const std::filesystem::path& directoryURL, Date now, const Current& current, const Restore& restore) {
  // A run killed inside a journal write leaves its temporary, a whole hidden copy, that nothing else would sweep
  // once the journal is settled: no later campaign need ever write the journal again. The sweep takes the
  // temporaries of files named "*<suffix>" longer than the suffix, which in this folder is the journal alone.
  static_assert(Journal::kFileName.ends_with(kJournalTemporarySuffix));
  SecureLocalFile::removeStaleTemporaries(directoryURL, kJournalTemporarySuffix);
  const auto read = qa::readOwnerOnlyDocument(directoryURL, Journal::kFileName, Journal::kMaximumBytes);
  if (!read) return std::nullopt;
  const Bytes& bytes = *read;
  Recovery recovery;
  Journal journal;
  try {
    // The campaign fields are checked for form but not compared with a current campaign, so
    // whichever campaign left the journal, its entries are settled here.
    journal = Journal::decode(bytes);
  } catch (const SignedAppObserverV2DurablePreferenceFailure&) {
    // Its values cannot be relied on, so no preference is read or changed. The result has empty
    // lists and `expired` false, which tells this case from an expired journal.
    SecureLocalFile::removeFile(Journal::kFileName, directoryURL);
    recovery.journalCleared = true;
    return recovery;
  }
  // The expiry second itself counts as expired: a journal written at second 1,000 expires at
  // 87,400, so it is applied at 87,399 and dropped at 87,400.
  if (wholeUnixSeconds(now) >= journal.expiresAtUnixSeconds) {
    SecureLocalFile::removeFile(Journal::kFileName, directoryURL);
    recovery.journalCleared = true;
    recovery.expired = true;
    return recovery;
  }
  applyEntries(journal.entries, current, restore, recovery);
  // A journal kept after a failure retains its old expiry, so later launches can retry only until
  // then.
  if (recovery.failed.empty()) SecureLocalFile::removeFile(Journal::kFileName, directoryURL);
  recovery.journalCleared = recovery.failed.empty();
  return recovery;
}

}  // namespace roridud
