#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/Error.hpp"
#include "base/RawValueEnum.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"

namespace roridud {

// The owner's settings that outlive the process and that a driver journey may change.
enum class SignedAppObserverV2DurablePreference { ownerVoiceProfile, responseMode };

template <>
struct RawValues<SignedAppObserverV2DurablePreference> {
  using P = SignedAppObserverV2DurablePreference;
  static constexpr std::string_view typeName = "SignedAppObserverV2DurablePreference";
  static constexpr std::pair<P, std::string_view> entries[] = {{P::ownerVoiceProfile, "owner_voice_profile"},
                                                               {P::responseMode, "response_mode"}};
};

struct SignedAppObserverV2DurablePreferenceEntry {
  SignedAppObserverV2DurablePreference preference = SignedAppObserverV2DurablePreference::ownerVoiceProfile;
  std::string original;  // the owner's value before the campaign's first change
  std::string applied;   // the value the driver set last
  // Every other value the driver set earlier in the campaign, oldest first, none twice and none equal to
  // `applied`: a run killed after authorizing a change but before making it leaves the previous one in force, and
  // that value is still the driver's, not the owner's.
  std::vector<std::string> appliedBefore;

  [[nodiscard]] bool isDriversValue(std::string_view value) const;

  friend bool operator==(const SignedAppObserverV2DurablePreferenceEntry&,
                         const SignedAppObserverV2DurablePreferenceEntry&) = default;
};

enum class SignedAppObserverV2DurablePreferenceError { invalidBinding, invalidValue, journalUnavailable };
[[nodiscard]] std::string_view describe(SignedAppObserverV2DurablePreferenceError error);
using SignedAppObserverV2DurablePreferenceFailure = Error<SignedAppObserverV2DurablePreferenceError>;

// The restore journal's document: at most 8,192 bytes of compact, key-sorted JSON with "/" plain.
struct SignedAppObserverV2DurablePreferenceJournal {
  static constexpr std::string_view kKind = "roridud.observer-v2.durable-preference-journal";
  static constexpr std::string_view kFileName = "observer-v2-durable-preference-restore.v1.json";
  static constexpr std::int64_t kMaximumBytes = 8192;

  std::string campaignID;
  std::string nonce;
  std::string scenarioPlanSHA256;
  std::uint64_t expiresAtUnixSeconds = 0;
  std::vector<SignedAppObserverV2DurablePreferenceEntry> entries;

  // Throws `invalidBinding` for a journal that breaks a rule or would pass the bound.
  [[nodiscard]] Bytes encoded() const;
  // Throws `invalidBinding` for anything but a journal of exactly this form.
  [[nodiscard]] static SignedAppObserverV2DurablePreferenceJournal decode(ByteView data);

  friend bool operator==(const SignedAppObserverV2DurablePreferenceJournal&,
                         const SignedAppObserverV2DurablePreferenceJournal&) = default;
};

// What restoring did, each list in journal order.
struct SignedAppObserverV2DurablePreferenceRecovery {
  std::vector<SignedAppObserverV2DurablePreference> restored;
  std::vector<SignedAppObserverV2DurablePreference> superseded;  // the owner changed it since: left alone
  std::vector<SignedAppObserverV2DurablePreference> failed;      // unreadable or not restored: the journal stays
  bool journalCleared = false;
  bool expired = false;

  friend bool operator==(const SignedAppObserverV2DurablePreferenceRecovery&,
                         const SignedAppObserverV2DurablePreferenceRecovery&) = default;
};

// Journals every change a driver makes to a durable owner preference before it happens, and puts the owner's values
// back at termination or, after a crash, at the next launch; a value the owner changed in the meantime is left
// alone. It knows nothing of voices or response modes: the caller reads and applies values as text.
// Threading: main executor only.
class SignedAppObserverV2DurablePreferenceGuard {
 public:
  using Current = std::function<std::optional<std::string>(SignedAppObserverV2DurablePreference)>;
  using Restore = std::function<bool(SignedAppObserverV2DurablePreference, const std::string&)>;
  using WallClock = std::function<Date()>;

  // Writes nothing.
  SignedAppObserverV2DurablePreferenceGuard(const SignedAppObserverV2DriverBinding& binding,
                                            std::filesystem::path directoryURL, WallClock clock);

  // Durably replaces the journal with every change authorized so far and this one (the first original of a
  // preference is kept); only then may the caller change the preference. Throws `invalidValue` (nothing written),
  // `invalidBinding` or `journalUnavailable` (the entries unchanged).
  void authorizeMutation(SignedAppObserverV2DurablePreference preference, const std::string& original,
                         const std::string& applied);
  // Puts back what was journaled; removes the journal when nothing failed. Nothing journaled: the file is not touched.
  SignedAppObserverV2DurablePreferenceRecovery restoreAll(const Current& current, const Restore& restore);
  // A journal a killed run left: nothing when there is none to read; a malformed one is removed, an expired one
  // removed without restoring, otherwise its entries applied and the file removed when nothing failed.
  [[nodiscard]] static std::optional<SignedAppObserverV2DurablePreferenceRecovery> recoverAtLaunch(
      const std::filesystem::path& directoryURL, Date now, const Current& current, const Restore& restore);

  [[nodiscard]] const std::map<SignedAppObserverV2DurablePreference, SignedAppObserverV2DurablePreferenceEntry>&
  entries() const {
    return entries_;
  }

 private:
  const std::string campaignID_;
  const std::string nonce_;
  const std::string scenarioPlanSHA256_;
  const std::filesystem::path directoryURL_;
  const WallClock clock_;
  std::map<SignedAppObserverV2DurablePreference, SignedAppObserverV2DurablePreferenceEntry> entries_;
};

}  // namespace roridud
