/*
 * Checks how a driver run may change the owner's preferences and still give them back, even if it
 * is killed. The guard writes a journal with the original and the applied value before a change is
 * made. restoreAll at the end of a run, or recoverAtLaunch at the next start, puts the original
 * back if the current value is one the driver set. PreferenceStore plays the settings, and the
 * tests change it by hand between calls, as a run or the owner would. The journal's own format is
 * tested first.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include "ObserverCampaignDirectory.hpp"
#include "qa/SignedAppObserverV2DurablePreference.hpp"

namespace roridud {
namespace observer_preference_test {

using P = SignedAppObserverV2DurablePreference;
using Journal = SignedAppObserverV2DurablePreferenceJournal;
using Recovery = SignedAppObserverV2DurablePreferenceRecovery;
using Guard = SignedAppObserverV2DurablePreferenceGuard;
using PreferenceError = SignedAppObserverV2DurablePreferenceError;
namespace fs = std::filesystem;

// The journals here expire at 1,800,086,400, which is 86,400 s, or 24 hours, after this.
const Date kPreferenceNow = Date::fromUnixSeconds(1'800'000'000);

// The same campaign, nonce and plan digest as in journalDocument().
SignedAppObserverV2DriverBinding preferenceBinding() {
  SignedAppObserverV2DriverBinding binding;
  binding.campaignID = "observer-campaign.1";
  binding.nonce = std::string(64, 'a');
  binding.scenarioPlanSHA256 = std::string(64, 'b');
  return binding;
}

// The owner's two preferences as a store holds them, and what restoring asked of it.
struct PreferenceStore {
  std::map<P, std::string> values{{P::ownerVoiceProfile, "female.original"}, {P::responseMode, "auto"}};
  std::set<P> unreadable;
  // Preferences whose restore reports failure and leaves the value as it was.
  std::set<P> refusing;
  // Every attempt in order, including refused ones, so an empty list proves that nothing was even
  // tried.
  std::vector<std::pair<P, std::string>> restores;

  // The returned function refers to this store and reads it at call time, so the store must
  // outlive it and later changes are seen.
  Guard::Current current() {
    return [this](P p) -> std::optional<std::string> {
      if (unreadable.contains(p)) return std::nullopt;
      return values.at(p);
    };
  }
  Guard::Restore restore() {
    return [this](P p, const std::string& value) {
      // Recorded before the refusal is decided, so that failed attempts are listed too.
      restores.emplace_back(p, value);
      if (refusing.contains(p)) return false;
      values[p] = value;
      return true;
    };
  }
};

// A valid journal with both preferences in the required order. The expiry is a string of digits,
// not a number. The second entry has an earlier applied value, so the decoding test covers a list
// with and without contents.
json::Value journalDocument() {
  return {{"schema_version", 1},
          {"kind", "roridud.observer-v2.durable-preference-journal"},
          {"content_free", true},
          {"campaign_id", "observer-campaign.1"},
          {"nonce", std::string(64, 'a')},
          {"scenario_plan_sha256", std::string(64, 'b')},
          {"expires_at_unix_s", "1800086400"},
          {"entries",
           {{{"preference", "owner_voice_profile"},
             {"original", "female.original"},
             {"applied", "male.primary"},
             {"applied_before", json::Value::array()}},
            {{"preference", "response_mode"},
             {"original", "auto"},
             {"applied", "silent"},
             {"applied_before", {"fullySilent"}}}}}};
}

// One refusal per rule of the journal's document.
TEST(SignedAppObserverV2DurablePreferenceJournal, DecodingRefusesEachRule) {
  struct Case {
    const char* name;
    // Null for the row whose text is given in raw.
    std::function<void(json::Value&)> change;
    std::optional<std::string> raw = std::nullopt;
  };
  // Each row spoils one thing in the valid document. The expiry past 64 bits is 2 to the power of
  // 64, one more than an unsigned 64-bit number can hold. The earlier value \"silent\" is refused
  // because it is also the entry's applied value: the list holds what came before it.
  const std::vector<Case> cases = {
      {"entries out of order", [](auto& d) { std::swap(d["entries"][0], d["entries"][1]); }},
      {"schema_version 2", [](auto& d) { d["schema_version"] = 2; }},
      {"content_free false", [](auto& d) { d["content_free"] = false; }},
      {"another kind", [](auto& d) { d["kind"] = "roridud.observer-v2.journal"; }},
      {"an upper-case nonce", [](auto& d) { d["nonce"] = std::string(64, 'A'); }},
      {"a campaign with a space", [](auto& d) { d["campaign_id"] = "a b"; }},
      {"a plan digest of 63 digits", [](auto& d) { d["scenario_plan_sha256"] = std::string(63, 'b'); }},
      {"an expiry of zero", [](auto& d) { d["expires_at_unix_s"] = "0"; }},
      {"an expiry with a plus sign", [](auto& d) { d["expires_at_unix_s"] = "+1800086400"; }},
      {"an expiry past 64 bits", [](auto& d) { d["expires_at_unix_s"] = "18446744073709551616"; }},
      {"an expiry as a number", [](auto& d) { d["expires_at_unix_s"] = 1800086400; }},
      {"an extra key in an entry", [](auto& d) { d["entries"][0]["extra"] = 1; }},
      {"a missing key", [](auto& d) { d.erase("kind"); }},
      {"no entries", [](auto& d) { d["entries"] = json::Value::array(); }},
      {"three entries", [](auto& d) { d["entries"].push_back(d["entries"][1]); }},
      {"a preference twice", [](auto& d) { d["entries"][0] = d["entries"][1]; }},
      {"an unknown preference", [](auto& d) { d["entries"][1]["preference"] = "speech_rate"; }},
      {"a value beginning with a digit", [](auto& d) { d["entries"][1]["applied"] = "1silent"; }},
      {"a value of 65 characters", [](auto& d) { d["entries"][1]["original"] = std::string(65, 'a'); }},
      {"an earlier value equal to the last", [](auto& d) { d["entries"][1]["applied_before"] = {"silent"}; }},
      {"an earlier value twice", [](auto& d) { d["entries"][1]["applied_before"] = {"auto", "auto"}; }},
      {"an earlier value outside the pattern", [](auto& d) { d["entries"][1]["applied_before"] = {"_x"}; }},
      {"earlier values as a string", [](auto& d) { d["entries"][1]["applied_before"] = "auto"; }},
      {"content_free as text", [](auto& d) { d["content_free"] = "true"; }},
      {"an entry that is a text", [](auto& d) { d["entries"][1] = "response_mode"; }},
      {"a null applied value", [](auto& d) { d["entries"][1]["applied"] = nullptr; }},
      {"a repeated key", nullptr, std::string(R"({"kind":"a","kind":"a"})")},
      {"over 8,192 bytes", [](auto& d) { d["campaign_id"] = std::string(8200, 'c'); }},
  };
  const json::Value valid = journalDocument();
  // The untouched document must decode first. Otherwise a decoder that refused everything would
  // pass all the rows below.
  const Journal decoded = Journal::decode(asBytes(qa::writeSortedPlainSlashes(valid)));
  EXPECT_EQ(decoded.expiresAtUnixSeconds, 1'800'086'400u);
  EXPECT_EQ(toString(decoded.encoded()), qa::writeSortedPlainSlashes(valid))
      << "the encoding is the one the journal is read in";
  for (const Case& c : cases) {
    json::Value document = valid;
    if (c.change) c.change(document);
    const std::string text = c.raw.value_or(json::write(document));
    try {
      (void)Journal::decode(asBytes(text));
      // Reached only when decode returned instead of throwing.
      ADD_FAILURE() << c.name;
    } catch (const SignedAppObserverV2DurablePreferenceFailure& failure) {
      EXPECT_EQ(failure.code(), PreferenceError::invalidBinding) << c.name;
    }
  }
}

TEST(SignedAppObserverV2DurablePreferenceGuard, JournalsTheFirstOriginalAndRestoresWhatIsStillTheDriversValue) {
  testing::TemporaryDirectory home;
  // Not created here, so the test can see that the guard creates it and with which mode.
  const fs::path directory = home.path() / "Recovery";
  PreferenceStore store;
  Guard guard(preferenceBinding(), directory, [] { return kPreferenceNow; });
  EXPECT_FALSE(fs::exists(directory)) << "the guard writes nothing until a change is authorized";

  // The order matters: the guard is asked first and the value changes afterwards. A kill in
  // between then leaves a journal for a change that was not made, and not a change without a
  // journal.
  guard.authorizeMutation(P::ownerVoiceProfile, "female.original", "male.primary");
  store.values[P::ownerVoiceProfile] = "male.primary";
  // The current value is now the driver's own. The entry keeps \"female.original\" as its
  // original, and since the applied value does not change, no earlier value is added.
  guard.authorizeMutation(P::ownerVoiceProfile, "male.primary", "male.primary");
  guard.authorizeMutation(P::responseMode, "auto", "silent");
  store.values[P::responseMode] = "silent";
  struct stat status{};
  ASSERT_EQ(::stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "created owner-only";
  // Read back from disk, since the file and not the guard's memory is what a later launch has.
  const Journal written = Journal::decode(asBytes(testing::readObserverFile(directory / Journal::kFileName)));
  EXPECT_EQ(written.expiresAtUnixSeconds, 1'800'086'400u);
  EXPECT_EQ(written.entries,
            (std::vector<SignedAppObserverV2DurablePreferenceEntry>{
                {P::ownerVoiceProfile, "female.original", "male.primary", {}}, {P::responseMode, "auto", "silent", {}}}))
      << "the first original is kept";

  // The space is outside the pattern for values, as in the decoding cases.
  EXPECT_THROW(guard.authorizeMutation(P::responseMode, "auto", "fully silent"),
               SignedAppObserverV2DurablePreferenceFailure);
  EXPECT_EQ(guard.entries().at(P::responseMode).applied, "silent") << "a refused value changes nothing";

  // The owner switched the response mode back meanwhile; the voice cannot be restored at first.
  store.values[P::responseMode] = "auto";
  store.refusing = {P::ownerVoiceProfile};
  const Recovery first = guard.restoreAll(store.current(), store.restore());
  // The fields are, in order, the preferences restored, those left alone because the value is no
  // longer the driver's, those that could not be restored, whether the journal was removed, and
  // whether it had expired. One failure is enough to keep the journal.
  EXPECT_EQ(first, (Recovery{{}, {P::responseMode}, {P::ownerVoiceProfile}, false, false}));
  EXPECT_TRUE(fs::exists(directory / Journal::kFileName)) << "kept for the next launch";

  // The next launch retries what is still applied.
  store.refusing.clear();
  // Works from the directory alone, without a guard, as a new process would. The response mode is
  // still in the journal but now holds \"auto\", which the driver never set, so it is again left
  // alone. The journal goes because nothing failed.
  const auto next = Guard::recoverAtLaunch(directory, kPreferenceNow.adding(60), store.current(), store.restore());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, (Recovery{{P::ownerVoiceProfile}, {P::responseMode}, {}, true, false}));
  EXPECT_EQ(store.values[P::ownerVoiceProfile], "female.original");
  EXPECT_FALSE(fs::exists(directory / Journal::kFileName));
  EXPECT_EQ(Guard::recoverAtLaunch(directory, kPreferenceNow, store.current(), store.restore()), std::nullopt)
      << "a second launch finds no journal";
}

// A run killed between authorizing a change and making it leaves the driver's previous value in force: that value
// is still the driver's, and the owner's comes back.
TEST(SignedAppObserverV2DurablePreferenceGuard, AValueTheDriverSetEarlierIsRestoredAfterAKillBeforeTheNextChange) {
  testing::TemporaryDirectory home;
  const fs::path directory = home.path() / "Recovery";
  PreferenceStore store;
  {
    Guard guard(preferenceBinding(), directory, [] { return kPreferenceNow; });
    guard.authorizeMutation(P::responseMode, "auto", "silent");
    store.values[P::responseMode] = "silent";
    // The driver's values now alternate. After this call the entry says \"fullySilent\" was
    // applied with \"silent\" before it; the next call swaps the two, and the last swaps them
    // back. The original stays \"auto\" throughout, although \"auto\" is no longer the current
    // value.
    guard.authorizeMutation(P::responseMode, "silent", "fullySilent");
    store.values[P::responseMode] = "fullySilent";
    guard.authorizeMutation(P::responseMode, "fullySilent", "silent");
    store.values[P::responseMode] = "silent";
    guard.authorizeMutation(P::responseMode, "silent", "fullySilent");
    EXPECT_EQ(guard.entries().at(P::responseMode),
              (SignedAppObserverV2DurablePreferenceEntry{P::responseMode, "auto", "fullySilent", {"silent"}}))
        << "each earlier value once, never the last one";
    // Killed here, before the change.
  }
  // The store holds \"silent\" while the journal's applied value is \"fullySilent\". Comparing
  // with the applied value alone would take this for the owner's choice; the earlier values show
  // it is the driver's.
  const auto recovery = Guard::recoverAtLaunch(directory, kPreferenceNow, store.current(), store.restore());
  EXPECT_EQ(recovery, (Recovery{{P::responseMode}, {}, {}, true, false}));
  EXPECT_EQ(store.values[P::responseMode], "auto");
}

// A kill inside a journal write leaves a whole hidden copy behind; the next launch sweeps it whether or not a
// journal is there, and leaves a temporary whose writer still holds it.
TEST(SignedAppObserverV2DurablePreferenceGuard, LaunchRecoveryRemovesTheTemporariesOfKilledJournalWrites) {
  for (const bool journalLeft : {false, true}) {
    testing::TemporaryDirectory home;
    const fs::path directory = home.path() / "Recovery";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0700);
    // The names of journal temporaries have a leading dot, the journal's own name, a unique part
    // and .tmp. The sweep must match that form, because other files may share the directory.
    const std::string stale = "." + std::string(Journal::kFileName) + ".0b6f1b9e-3f1c-4c59-9d57-2f5c1d1e7a10.tmp";
    const std::string held = "." + std::string(Journal::kFileName) + ".7d3a2c1b-5e4f-4a6b-8c9d-0e1f2a3b4c5d.tmp";
    const std::string valid = qa::writeSortedPlainSlashes(journalDocument());
    testing::writeObserverFile(directory / stale, valid);
    testing::writeObserverFile(directory / held, valid);
    // Valid journal contents under a foreign name, so the name decides what is swept and not what
    // is inside.
    testing::writeObserverFile(directory / "other-recovery.json", valid);
    if (journalLeft) testing::writeObserverFile(directory / Journal::kFileName, valid);
    const int holder = ::open((directory / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to the open file and not to the process, so recovery, which opens the
    // file anew, meets the lock even though it runs in this same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    PreferenceStore store;
    (void)Guard::recoverAtLaunch(directory, kPreferenceNow, store.current(), store.restore());
    EXPECT_FALSE(fs::exists(directory / stale)) << journalLeft;
    EXPECT_TRUE(fs::exists(directory / held)) << journalLeft << ": its writer is still at work";
    EXPECT_TRUE(fs::exists(directory / "other-recovery.json")) << journalLeft << ": not the journal's";
    ::close(holder);
  }
}

TEST(SignedAppObserverV2DurablePreferenceGuard, RestoringWithNothingJournaledLeavesAnyJournalAlone) {
  testing::TemporaryDirectory home;
  const fs::path directory = home.path() / "Recovery";
  PreferenceStore store;
  Guard earlier(preferenceBinding(), directory, [] { return kPreferenceNow; });
  earlier.authorizeMutation(P::responseMode, "auto", "silent");
  // Same binding and directory as the first guard, but it has authorized nothing. Its own entries
  // decide what it restores, so it must not act on a journal it finds on disk.
  Guard idle(preferenceBinding(), directory, [] { return kPreferenceNow; });
  // An empty result also says that the journal was not removed.
  EXPECT_EQ(idle.restoreAll(store.current(), store.restore()), Recovery{});
  EXPECT_TRUE(fs::exists(directory / Journal::kFileName));
  EXPECT_TRUE(store.restores.empty());
}

// What a launch does with the journal a killed run left, by what is in its place.
TEST(SignedAppObserverV2DurablePreferenceGuard, LaunchRecoveryByWhatTheLastRunLeft) {
  struct Case {
    const char* name;
    // Puts something in the journal's place, or nothing.
    std::function<void(const fs::path& directory, const fs::path& journal)> leave;
    Date now;
    // Nullopt both when there is no journal and when the file is refused and left untouched.
    // journalRemains tells the two apart.
    std::optional<Recovery> recovery;
    bool journalRemains;
  };
  const std::string valid = qa::writeSortedPlainSlashes(journalDocument());
  // There are two kinds of bad journal. One that can be read but is malformed or expired is
  // removed with nothing restored. One that is too large, a link or open to others is not used and
  // stays where it is. The expiry row is half a second past 1,800,086,400, so a journal no longer
  // counts once its expiry second has begun.
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, kPreferenceNow, std::nullopt, false},
      {"a valid journal", [&](auto&, auto& j) { testing::writeObserverFile(j, valid); }, kPreferenceNow,
       Recovery{{P::ownerVoiceProfile, P::responseMode}, {}, {}, true, false}, false},
      {"a journal whose expiry is this second", [&](auto&, auto& j) { testing::writeObserverFile(j, valid); },
       Date::fromUnixSeconds(1'800'086'400.5), Recovery{{}, {}, {}, true, true}, false},
      {"a malformed journal", [](auto&, auto& j) { testing::writeObserverFile(j, "{\"kind\":"); }, kPreferenceNow,
       Recovery{{}, {}, {}, true, false}, false},
      {"a journal over 8,192 bytes", [](auto&, auto& j) { testing::writeObserverFile(j, std::string(8193, ' ')); },
       kPreferenceNow, std::nullopt, true},
      {"a link in its place",
       [&](auto& d, auto& j) {
         // The link leads to a valid owner-only journal, so following it would restore both
         // preferences and the case would fail.
         testing::writeObserverFile(d / "elsewhere", valid);
         fs::create_symlink(d / "elsewhere", j);
       },
       kPreferenceNow, std::nullopt, true},
      {"a journal readable by others", [&](auto&, auto& j) { testing::writeObserverFile(j, valid, 0644); },
       kPreferenceNow, std::nullopt, true},
  };
  for (const Case& c : cases) {
    testing::TemporaryDirectory home;
    const fs::path directory = home.path() / "Recovery";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0700);
    const fs::path journal = directory / Journal::kFileName;
    c.leave(directory, journal);
    PreferenceStore store;
    // The values the journal says were applied, so a recovery that uses the journal has both to
    // restore.
    store.values = {{P::ownerVoiceProfile, "male.primary"}, {P::responseMode, "silent"}};
    EXPECT_EQ(Guard::recoverAtLaunch(directory, c.now, store.current(), store.restore()), c.recovery) << c.name;
    // Looks at the directory entry itself without following a link, so the link counts as
    // remaining whatever it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(journal)), c.journalRemains) << c.name;
    // The valid journal above restores both values from the same store, so here the expiry is what
    // holds them back.
    if (c.recovery && c.recovery->expired) {
      EXPECT_TRUE(store.restores.empty()) << c.name << ": nothing is restored from an expired journal";
    }
  }
}

}  // namespace observer_preference_test
}  // namespace roridud
