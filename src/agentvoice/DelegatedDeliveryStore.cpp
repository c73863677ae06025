/*
 * Keeps the array of delivery records as one JSON file and applies that array's rules. Loading
 * reads, decodes and prunes in that order and turns a failure into an empty array; saving first
 * encodes within the byte bound and then hands the bytes to an atomic write. The caller's vector
 * is the only state, and pruning, replacing and the bounded encoding change it in place. Lookup
 * and replacement share one test for the same request, so a record that can be found is also one
 * that a replacement removes.
 */
#include "agentvoice/DelegatedDeliveryStore.hpp"

#include <algorithm>
#include <utility>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud {
namespace {

// One request's record: the same event ID, or the same non-empty fingerprint under another ID.
bool sameRequest(const DelegatedDeliveryRecord& record, std::string_view eventID, std::string_view fingerprint) {
  // Requests that lack a runtime identity all have the fingerprint "", so without the guard any
  // two of them would count as one request.
  return record.eventID == eventID || (!fingerprint.empty() && record.fingerprint == fingerprint);
}

json::Value encodeRecord(const DelegatedDeliveryRecord& record) {
  json::Value item = json::Value::object();
  item["eventID"] = record.eventID;
  item["fingerprint"] = record.fingerprint;
  item["firstSeenAt"] = record.firstSeenAt;
  item["updatedAt"] = record.updatedAt;
  item["hardFailures"] = record.hardFailures;
  item["deferrals"] = record.deferrals;
  // An unsettled record gets no "outcome" key, and decode reads the absent key back as no outcome.
  if (record.outcome) item["outcome"] = std::string(rawValue(*record.outcome));
  return item;
}

std::string writeStore(json::Value records) {
  json::Value snapshot = json::Value::object();
  snapshot["version"] = 1;
  snapshot["records"] = std::move(records);
  return json::write(snapshot, {.escapeSlashes = false});
}

}  // namespace

std::string DelegatedDeliveryStore::encode(const std::vector<DelegatedDeliveryRecord>& records) {
  json::Value list = json::Value::array();
  for (const auto& record : records) list.push_back(encodeRecord(record));
  return writeStore(std::move(list));
}

std::optional<std::vector<DelegatedDeliveryRecord>> DelegatedDeliveryStore::decode(std::string_view text) {
  try {
    const json::Value snapshot = json::parse(text);
    if (json::get<std::int64_t>(snapshot, "version") != 1) return std::nullopt;
    std::vector<DelegatedDeliveryRecord> records;
    for (const json::Value& item : json::getArray(snapshot, "records")) {
      DelegatedDeliveryRecord record;
      record.eventID = json::get<std::string>(item, "eventID");
      record.fingerprint = json::get<std::string>(item, "fingerprint");
      record.firstSeenAt = json::get<double>(item, "firstSeenAt");
      record.updatedAt = json::get<double>(item, "updatedAt");
      record.hardFailures = json::get<std::int64_t>(item, "hardFailures");
      record.deferrals = json::get<std::int64_t>(item, "deferrals");
      if (const auto outcome = json::getOptional<std::string>(item, "outcome")) {
        record.outcome = fromRawValue<DelegatedDeliveryResolution>(*outcome);
        // An unknown outcome refuses the whole text: kept as empty, it would turn a settled record
        // into an unsettled one, which the age rule in prune never removes.
        if (!record.outcome) return std::nullopt;
      }
      records.push_back(std::move(record));
    }
    return records;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DelegatedDeliveryStore::prune(std::vector<DelegatedDeliveryRecord>& records, double now) {
  const double cutoff = now - settledLifetimeSeconds;
  // With now at 1,000,000 the cutoff is 395,200: a settled record updated at 395,199 goes, one
  // updated at exactly 395,200 stays. Unsettled records are kept whatever their age.
  std::erase_if(records, [cutoff](const auto& record) { return record.outcome && record.updatedAt < cutoff; });
  if (records.size() <= maximumRecords) return;
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  // Unlike the age rule, this cut goes by position alone and can take unsettled records too.
  records.resize(maximumRecords);
}

std::string DelegatedDeliveryStore::encodeWithinBound(std::vector<DelegatedDeliveryRecord>& records) {
  constexpr auto bound = static_cast<std::size_t>(maximumBytes);
  // The encoding is compact: the empty store's text with the records' own encodings, comma-separated, inside its
  // brackets. Each record is encoded once, so dropping some costs no second encoding of the whole store.
  const std::string empty = writeStore(json::Value::array());
  // The offset just after the opening bracket splits the empty store into a head and a tail, and
  // the records are written between them.
  const std::size_t inside = empty.find("[]") + 1;
  std::vector<std::string> pieces;
  pieces.reserve(records.size());
  std::size_t recordBytes = 0;
  for (const auto& record : records) {
    pieces.push_back(json::write(encodeRecord(record), {.escapeSlashes = false}));
    recordBytes += pieces.back().size();
  }
  std::size_t kept = records.size();
  // Joining n pieces takes n - 1 commas, and the test for zero keeps the unsigned subtraction from
  // wrapping. Three pieces of 100 bytes in an empty store of 30 give 30 + 300 + 2 = 332. The
  // captures are references, so each call sees the current counts.
  const auto total = [&] { return empty.size() + recordBytes + (kept > 0 ? kept - 1 : 0); };
  if (total() > bound) {
    // Indexes are sorted instead of the records, so the survivors keep their order in the array.
    std::vector<std::size_t> settled;
    for (std::size_t index = 0; index < records.size(); ++index) {
      if (records[index].outcome) settled.push_back(index);
    }
    std::stable_sort(settled.begin(), settled.end(),
                     [&](std::size_t a, std::size_t b) { return records[a].updatedAt < records[b].updatedAt; });
    std::vector<bool> dropped(records.size(), false);
    for (const std::size_t index : settled) {
      // Tested before each drop, so no more records go than needed: 332 bytes against a bound of
      // 250 lose one piece of 100 and one comma, and the loop stops at 231.
      if (total() <= bound) break;
      dropped[index] = true;
      recordBytes -= pieces[index].size();
      --kept;
    }
    // Records and pieces are filtered by the same flags, with the counter reset in between, so
    // that both still describe the same entries.
    std::size_t position = 0;
    std::erase_if(records, [&](const auto&) { return dropped[position++]; });
    position = 0;
    std::erase_if(pieces, [&](const auto&) { return dropped[position++]; });
    // Reaching this throw means that every settled record has been dropped, and the caller's
    // vector has already lost them.
    if (total() > bound) throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
  }
  std::string encoded;
  encoded.reserve(total());
  encoded.append(empty, 0, inside);
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (index > 0) encoded += ',';
    encoded += pieces[index];
  }
  encoded.append(empty, inside);
  return encoded;
}

const DelegatedDeliveryRecord* DelegatedDeliveryStore::find(const std::vector<DelegatedDeliveryRecord>& records,
                                                            std::string_view eventID, std::string_view fingerprint) {
  // Searching from the back lets the latest appended match win. The result points into the vector,
  // so a change to the vector can invalidate it.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (sameRequest(*it, eventID, fingerprint)) return &*it;
  }
  return nullptr;
}

void DelegatedDeliveryStore::replace(std::vector<DelegatedDeliveryRecord>& records, DelegatedDeliveryRecord record) {
  // The record is a parameter by value, so erasing the matches cannot destroy it even when it was
  // copied from one of them.
  std::erase_if(records,
                [&](const auto& existing) { return sameRequest(existing, record.eventID, record.fingerprint); });
  records.push_back(std::move(record));
}

std::vector<DelegatedDeliveryRecord> DelegatedDeliveryStore::load(const std::filesystem::path& url, double now) {
  try {
    auto records = decode(toString(SecureLocalFile::read(url, maximumBytes)));
    if (!records) return {};
    prune(*records, now);
    return std::move(*records);
  } catch (const std::exception&) {
    // A missing, oversized or unreadable file counts as an empty history, so the caller gets no
    // sign of the failure.
    return {};
  }
}

void DelegatedDeliveryStore::save(const std::filesystem::path& url, std::vector<DelegatedDeliveryRecord>& records) {
  // The encoding finishes before the write is called, so a store that cannot be made to fit throws
  // without reaching the file.
  SecureLocalFile::atomicWrite(asBytes(encodeWithinBound(records)), url, maximumBytes);
}

}  // namespace roridud
