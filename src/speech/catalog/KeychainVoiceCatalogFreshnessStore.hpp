#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "speech/catalog/SignedVoiceCatalogLoader.hpp"
#include "speech/catalog/VoiceCatalogFreshnessState.hpp"

namespace roridud {

class SecretStore;

struct VoiceCatalogFreshnessKeychainItem {
  std::string account;
  Bytes data;

  friend bool operator==(const VoiceCatalogFreshnessKeychainItem&, const VoiceCatalogFreshnessKeychainItem&) = default;
};

// The three secret-store operations the freshness store needs, on items that are never synchronized.
// Threading: any thread.
class VoiceCatalogFreshnessKeychainAccessing {
 public:
  virtual ~VoiceCatalogFreshnessKeychainAccessing() = default;
  // Every item of the service, sorted by account; none found is an empty list.
  [[nodiscard]] virtual std::vector<VoiceCatalogFreshnessKeychainItem> readGenericPasswords(std::string_view service,
                                                                                          bool synchronizable) = 0;
  // A duplicate counts as stored.
  virtual void addGenericPassword(std::string_view service, std::string_view account, ByteView data) = 0;
  // An item already gone counts as deleted.
  virtual void deleteGenericPassword(std::string_view service, std::string_view account) = 0;
};

// The accessor over the SecretStore port. An item listed but gone before it is read was compacted away by
// another process and is skipped: its aggregate was written first.
// Threading: any thread; the port serializes its own calls.
class SecretStoreVoiceCatalogFreshnessKeychain final : public VoiceCatalogFreshnessKeychainAccessing {
 public:
  explicit SecretStoreVoiceCatalogFreshnessKeychain(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  std::vector<VoiceCatalogFreshnessKeychainItem> readGenericPasswords(std::string_view service,
                                                                      bool synchronizable) override;
  void addGenericPassword(std::string_view service, std::string_view account, ByteView data) override;
  void deleteGenericPassword(std::string_view service, std::string_view account) override;

 private:
  std::shared_ptr<SecretStore> store_;
};

// The anti-rollback state of signed catalogs, kept as add-only secret-store items named by the digest of their own
// canonical JSON. Every read folds all items with a merge that never lowers a revision, so concurrent writers in
// other processes cannot lower the state and a conflicting writer is seen on read-back. From 128 items a save
// compacts them into one; more than 1,024 are refused.
// Threading: no state of its own; every load and save runs under one lock shared by all stores of the process.
class KeychainVoiceCatalogFreshnessStore final : public VoiceCatalogFreshnessPersisting {
 public:
  static constexpr std::string_view productionService = "com.internal.roridud.voice-catalog-freshness";
  static constexpr std::size_t maximumItemBytes = 16'384;
  static constexpr std::size_t maximumItems = 1'024;
  static constexpr std::size_t compactionThreshold = 128;

  KeychainVoiceCatalogFreshnessStore(std::string service, std::shared_ptr<VoiceCatalogFreshnessKeychainAccessing> keychain)
      : service_(std::move(service)), keychain_(std::move(keychain)) {}

  // Throw VoiceCatalogRuntimeTrustFailure.
  std::optional<VoiceCatalogFreshnessState> loadVoiceCatalogFreshnessState() override;
  void saveVoiceCatalogFreshnessState(const VoiceCatalogFreshnessState& state) override;

  // The service under which the items live: the base service, ".v2." and the trust domain digest.
  [[nodiscard]] std::string itemService() const;
  [[nodiscard]] static const std::string& trustDomainSHA256();
  // The canonical item data of a state, and its account ("freshness.v2." and the data's digest).
  [[nodiscard]] static std::string encode(const VoiceCatalogFreshnessState& state);
  [[nodiscard]] static std::string accountFor(ByteView data);

 private:
  [[nodiscard]] std::optional<VoiceCatalogFreshnessState> foldStored(std::vector<VoiceCatalogFreshnessKeychainItem>* items);
  void compact(const std::vector<VoiceCatalogFreshnessKeychainItem>& items, const VoiceCatalogFreshnessState& aggregate);

  std::string service_;
  std::shared_ptr<VoiceCatalogFreshnessKeychainAccessing> keychain_;
};

}  // namespace roridud
