/*
 * Saving folds the stored items into one aggregate, merges the incoming state into it, adds the
 * result as a new item and folds again to prove that the store now covers what was saved; loading
 * is the first fold alone. On the way in, an item passes a name check, strict decoding and the
 * merge, and one bad item refuses the whole fold. Both entry points take the process lock, and the
 * private helpers run with it held.
 */
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Sha256Hex.hpp"
#include "platform/SecretStore.hpp"
#include "speech/catalog/VoiceCatalogRuntimeTrustError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

namespace {

using FreshnessError = VoiceCatalogRuntimeTrustError;
constexpr std::int64_t freshnessLatestMilliseconds = 253'402'300'799'999;

[[noreturn]] void refuseFreshness(FreshnessError error) { throw VoiceCatalogRuntimeTrustFailure(error); }

// The function-local static is built on first use and shared by all store objects. The mutex is
// not recursive, so foldStored and compact, which run with it held, must not lock it again.
std::mutex& freshnessProcessLock() {
  static std::mutex lock;
  return lock;
}

std::string freshnessSha256Hex(ByteView bytes) {
  return crypto::sha256Hex(bytes);
}

// Runs before encoding, after decoding and on both inputs of a merge, so the merge compares only
// nonzero revisions and well-formed digests. A state without profiles passes; one with three is
// refused.
void validateFreshness(const VoiceCatalogFreshnessState& state) {
  const bool valid = state.highestCatalogRevision != 0 && voice_rules::isDigest(state.payloadSHA256AtHighestRevision) &&
                     state.lastSeenWallClockUnixMilliseconds >= 1 &&
                     state.lastSeenWallClockUnixMilliseconds <= freshnessLatestMilliseconds &&
                     state.profiles.size() <= 2 &&
                     std::ranges::all_of(state.profiles, [](const auto& entry) {
                       return entry.second.highestRevision != 0 &&
                              voice_rules::isDigest(entry.second.rendererBindingSHA256);
                     });
  if (!valid) refuseFreshness(FreshnessError::invalidFreshnessState);
}

std::string encodeFreshness(const VoiceCatalogFreshnessState& state, const std::string& accountSHA256) {
  validateFreshness(state);
  json::Value profiles = json::Value::array();
  std::vector<std::pair<std::string, VoiceCatalogProfileFreshnessState>> sorted;
  for (const auto& [id, entry] : state.profiles) sorted.emplace_back(std::string(rawValue(id)), entry);
  // Profiles are ordered by their string id rather than by the container's own order, because
  // these bytes are hashed into the item's account and compared again on decoding.
  std::ranges::sort(sorted, {}, &decltype(sorted)::value_type::first);
  for (const auto& [id, entry] : sorted) {
    profiles.push_back({{"profile_id", id},
                        {"highest_revision", entry.highestRevision},
                        {"renderer_binding_sha256", entry.rendererBindingSHA256}});
  }
  // The stored form is fixed by this document: decodeFreshness encodes again and compares bytes,
  // so a changed key, schema number or escaping option makes items already stored unreadable.
  const json::Value document{{"schema_version", 2},
                             {"account_sha256", accountSHA256},
                             {"highest_catalog_revision", state.highestCatalogRevision},
                             {"payload_sha256_at_highest_revision", state.payloadSHA256AtHighestRevision},
                             {"last_seen_wall_clock_unix_ms", state.lastSeenWallClockUnixMilliseconds},
                             {"profiles", profiles}};
  std::string data;
  try {
    data = json::write(document, {.escapeSlashes = false});
  } catch (const json::JsonException&) {
    refuseFreshness(FreshnessError::invalidFreshnessState);
  }
  // The same limit applies on reading, so an item that decodeFreshness would refuse for its size
  // is never written. Exactly 16,384 bytes is still accepted.
  if (data.size() > KeychainVoiceCatalogFreshnessStore::maximumItemBytes) {
    refuseFreshness(FreshnessError::freshnessStateTooLarge);
  }
  return data;
}

VoiceCatalogFreshnessState decodeFreshness(ByteView data, const std::string& expectedAccountSHA256) {
  if (data.empty()) refuseFreshness(FreshnessError::invalidFreshnessState);
  // The size is checked before parsing so that an oversized item costs no parse.
  if (data.size() > KeychainVoiceCatalogFreshnessStore::maximumItemBytes) {
    refuseFreshness(FreshnessError::freshnessStateTooLarge);
  }
  VoiceCatalogFreshnessState state;
  try {
    const json::Value root = json::parse(data);
    json::requireExactKeys(root, {"account_sha256", "highest_catalog_revision", "last_seen_wall_clock_unix_ms",
                                  "payload_sha256_at_highest_revision", "profiles", "schema_version"});
    const auto account = json::get<std::string>(root, "account_sha256");
    // The domain digest inside the data must match as well as the one in the service name, so an
    // item copied in from another trust domain is refused even if its account fits its bytes.
    if (json::get<std::int64_t>(root, "schema_version") != 2 || account != expectedAccountSHA256 ||
        !voice_rules::isDigest(account)) {
      refuseFreshness(FreshnessError::invalidFreshnessState);
    }
    state.highestCatalogRevision = json::get<std::uint64_t>(root, "highest_catalog_revision");
    state.payloadSHA256AtHighestRevision = json::get<std::string>(root, "payload_sha256_at_highest_revision");
    state.lastSeenWallClockUnixMilliseconds = json::get<std::int64_t>(root, "last_seen_wall_clock_unix_ms");
    const json::Value& profiles = json::getArray(root, "profiles");
    if (profiles.size() > 2) refuseFreshness(FreshnessError::invalidFreshnessState);
    std::string previous;
    for (const auto& profile : profiles) {
      json::requireExactKeys(profile, {"highest_revision", "profile_id", "renderer_binding_sha256"});
      const auto id = json::get<std::string>(profile, "profile_id");
      // Ids must rise strictly, which also catches duplicates: "a" then "b" passes, "a" then "a"
      // is refused. Without this a repeated id would silently overwrite the earlier entry in the
      // map below.
      if (!previous.empty() && !(previous < id)) refuseFreshness(FreshnessError::invalidFreshnessState);
      previous = id;
      const auto profileID = fromRawValue<VoiceProfileID>(id);
      if (!profileID) refuseFreshness(FreshnessError::invalidFreshnessState);
      state.profiles[*profileID] = {json::get<std::uint64_t>(profile, "highest_revision"),
                                    json::get<std::string>(profile, "renderer_binding_sha256")};
    }
  } catch (const json::JsonException&) {
    refuseFreshness(FreshnessError::invalidFreshnessState);
  }
  validateFreshness(state);
  // Only the canonical bytes are accepted. Added whitespace, for example, parses to the same state
  // but encodes differently and is refused, so one state has one data form and therefore one
  // account name.
  if (encodeFreshness(state, expectedAccountSHA256) != toString(data)) {
    refuseFreshness(FreshnessError::invalidFreshnessState);
  }
  return state;
}

// Catalog revision, last seen time and each profile are merged independently, so an incoming state
// with an older catalog can still raise a profile. With no existing state the incoming one is
// taken whole.
VoiceCatalogFreshnessState mergeFreshness(const std::optional<VoiceCatalogFreshnessState>& existing,
                                          const VoiceCatalogFreshnessState& incoming) {
  validateFreshness(incoming);
  if (!existing) return incoming;
  validateFreshness(*existing);
  VoiceCatalogFreshnessState merged = *existing;
  // The digest moves together with its revision. Stored 7 and incoming 5 keeps 7 and its digest;
  // incoming 8 replaces both; incoming 7 with another digest is a conflict, because one revision
  // cannot name two payloads.
  if (incoming.highestCatalogRevision > existing->highestCatalogRevision) {
    merged.highestCatalogRevision = incoming.highestCatalogRevision;
    merged.payloadSHA256AtHighestRevision = incoming.payloadSHA256AtHighestRevision;
  } else if (incoming.highestCatalogRevision == existing->highestCatalogRevision &&
             incoming.payloadSHA256AtHighestRevision != existing->payloadSHA256AtHighestRevision) {
    refuseFreshness(FreshnessError::freshnessConflict);
  }
  // The later time wins whichever side has the higher revision, so a clock set back cannot lower
  // the stored time.
  merged.lastSeenWallClockUnixMilliseconds =
      std::max(existing->lastSeenWallClockUnixMilliseconds, incoming.lastSeenWallClockUnixMilliseconds);
  for (const auto& [id, entry] : incoming.profiles) {
    auto found = merged.profiles.find(id);
    // A new profile or a higher revision replaces the whole entry, keeping revision and binding
    // paired. A lower revision is ignored, and an equal one must carry the same binding digest.
    if (found == merged.profiles.end() || entry.highestRevision > found->second.highestRevision) {
      merged.profiles[id] = entry;
    } else if (entry.highestRevision == found->second.highestRevision &&
               entry.rendererBindingSHA256 != found->second.rendererBindingSHA256) {
      refuseFreshness(FreshnessError::freshnessConflict);
    }
  }
  return merged;
}

std::optional<VoiceCatalogFreshnessState> foldFreshness(std::vector<VoiceCatalogFreshnessKeychainItem> items) {
  if (items.size() > KeychainVoiceCatalogFreshnessStore::maximumItems) {
    refuseFreshness(FreshnessError::freshnessStateTooLarge);
  }
  // Sorting puts equal accounts side by side for the duplicate search and gives the fold the same
  // order whatever the accessor returned. The list is a copy, so the caller's order is untouched.
  std::ranges::sort(items, {}, &VoiceCatalogFreshnessKeychainItem::account);
  if (std::ranges::adjacent_find(items, {}, &VoiceCatalogFreshnessKeychainItem::account) != items.end()) {
    refuseFreshness(FreshnessError::freshnessStateTooLarge);
  }
  std::optional<VoiceCatalogFreshnessState> result;
  for (const auto& item : items) {
    // The account must be the digest of the data beside it, so a single changed byte is noticed
    // before the data is parsed. An empty list skips the loop and yields no state.
    if (item.account != KeychainVoiceCatalogFreshnessStore::accountFor(item.data)) {
      refuseFreshness(FreshnessError::invalidFreshnessState);
    }
    result = mergeFreshness(result, decodeFreshness(item.data, KeychainVoiceCatalogFreshnessStore::trustDomainSHA256()));
  }
  return result;
}

// Callers with nothing to tolerate pass success a second time; add and delete pass the one status
// that means the wanted result already holds.
void requireFreshnessStatus(std::int32_t status, std::int32_t tolerated) {
  if (status != secret_status::success && status != tolerated) throw VoiceCatalogRuntimeTrustFailure::keychain(status);
}

}  // namespace

std::vector<VoiceCatalogFreshnessKeychainItem> SecretStoreVoiceCatalogFreshnessKeychain::readGenericPasswords(
    std::string_view service, bool synchronizable) {
  // Refused before the store is touched, since the port's calls carry no such option and ignoring
  // the flag would answer a different question.
  if (synchronizable) throw VoiceCatalogRuntimeTrustFailure::keychain(secret_status::badParameter);
  const SecretListResult listed = store_->list(service);
  if (listed.status == secret_status::itemNotFound) return {};
  requireFreshnessStatus(listed.status, secret_status::success);
  std::vector<VoiceCatalogFreshnessKeychainItem> items;
  for (const auto& account : listed.accounts) {
    SecretReadResult read = store_->read(service, account);
    if (read.status == secret_status::itemNotFound) continue;
    requireFreshnessStatus(read.status, secret_status::success);
    // A success status without data is an error rather than an empty item, so it cannot pass for
    // one that vanished between listing and reading.
    if (!read.data) throw VoiceCatalogRuntimeTrustFailure(VoiceCatalogRuntimeTrustError::malformedKeychainResult);
    const ByteView bytes = read.data->view();
    // The bytes are copied because the read result lives only for this pass of the loop.
    items.push_back({account, Bytes(bytes.begin(), bytes.end())});
  }
  std::ranges::sort(items, {}, &VoiceCatalogFreshnessKeychainItem::account);
  return items;
}

void SecretStoreVoiceCatalogFreshnessKeychain::addGenericPassword(std::string_view service, std::string_view account,
                                                                  ByteView data) {
  requireFreshnessStatus(store_->add(service, account, data, SecretItemAttributes{}), secret_status::duplicateItem);
}

void SecretStoreVoiceCatalogFreshnessKeychain::deleteGenericPassword(std::string_view service,
                                                                     std::string_view account) {
  requireFreshnessStatus(store_->remove(service, account), secret_status::itemNotFound);
}

const std::string& KeychainVoiceCatalogFreshnessStore::trustDomainSHA256() {
  static const std::string digest = [] {
    Bytes framed;
    for (std::string_view field : {std::string_view("com.internal.roridud.voice-catalog-freshness-domain.v2"),
                                   std::string_view("com.internal.roridud"),
                                   std::string_view("productionVoiceCatalog")}) {
      const std::uint64_t length = field.size();
      // Each field is preceded by its length as eight big-endian bytes, so moving characters
      // between fields changes the digest. A field of 20 characters starts with seven zero bytes
      // and then 0x14.
      for (int shift = 56; shift >= 0; shift -= 8) framed.push_back(static_cast<std::uint8_t>(length >> shift));
      framed.insert(framed.end(), field.begin(), field.end());
    }
    return freshnessSha256Hex(framed);
  }();
  return digest;
}

// The digest is part of the service name, so changing a field of the trust domain makes the store
// look under a new name and no longer see the earlier items.
std::string KeychainVoiceCatalogFreshnessStore::itemService() const { return service_ + ".v2." + trustDomainSHA256(); }

std::string KeychainVoiceCatalogFreshnessStore::encode(const VoiceCatalogFreshnessState& state) {
  return encodeFreshness(state, trustDomainSHA256());
}

std::string KeychainVoiceCatalogFreshnessStore::accountFor(ByteView data) {
  return "freshness.v2." + freshnessSha256Hex(data);
}

std::optional<VoiceCatalogFreshnessState> KeychainVoiceCatalogFreshnessStore::foldStored(
    std::vector<VoiceCatalogFreshnessKeychainItem>* items) {
  auto read = keychain_->readGenericPasswords(itemService(), false);
  // The fold takes a copy, which leaves the list intact to be moved out afterwards. The caller's
  // list is written only when the fold succeeded.
  auto folded = foldFreshness(read);
  if (items != nullptr) *items = std::move(read);
  return folded;
}

std::optional<VoiceCatalogFreshnessState> KeychainVoiceCatalogFreshnessStore::loadVoiceCatalogFreshnessState() {
  const std::lock_guard guard(freshnessProcessLock());
  return foldStored(nullptr);
}

void KeychainVoiceCatalogFreshnessStore::saveVoiceCatalogFreshnessState(const VoiceCatalogFreshnessState& state) {
  validateFreshness(state);
  const std::lock_guard guard(freshnessProcessLock());
  // Folding and merging come before the write, so a state that conflicts with the stored one
  // throws without adding an item.
  const auto aggregate = foldStored(nullptr);
  const VoiceCatalogFreshnessState merged = mergeFreshness(aggregate, state);
  const std::string data = encode(merged);
  // When the merge changed nothing and its item is already stored, the account is the same too,
  // and the accessor takes the duplicate as success.
  keychain_->addGenericPassword(itemService(), accountFor(asBytes(data)), asBytes(data));

  std::vector<VoiceCatalogFreshnessKeychainItem> items;
  const auto reread = foldStored(&items);
  if (!reread) refuseFreshness(FreshnessError::freshnessConflict);
  // Merging the saved state into what was read back must change nothing. If 8 was saved and 7 came
  // back, the merge gives 8, differs and is refused; a stored 9 from another process passes.
  if (mergeFreshness(reread, state) != *reread) refuseFreshness(FreshnessError::freshnessConflict);
  if (items.size() >= compactionThreshold) compact(items, *reread);
}

void KeychainVoiceCatalogFreshnessStore::compact(const std::vector<VoiceCatalogFreshnessKeychainItem>& items,
                                                 const VoiceCatalogFreshnessState& aggregate) {
  const std::string data = encode(aggregate);
  const std::string account = accountFor(asBytes(data));
  // The aggregate is written before the first deletion, so an interruption at any point leaves its
  // revisions stored, at worst beside items it already covers.
  keychain_->addGenericPassword(itemService(), account, asBytes(data));
  // Only the items passed in are deleted, so one added by another process after that read
  // survives. The aggregate's own account is skipped because it may already be among them: of 128
  // items including it, 127 go.
  for (const auto& item : items) {
    if (item.account != account) keychain_->deleteGenericPassword(itemService(), item.account);
  }
  // The final fold confirms that the deletions lost nothing: the store must still cover the
  // aggregate, though it may hold newer revisions by now.
  const auto folded = foldStored(nullptr);
  if (!folded || mergeFreshness(folded, aggregate) != *folded) refuseFreshness(FreshnessError::freshnessConflict);
}

}  // namespace roridud
