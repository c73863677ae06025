/*
 * Follows a voice choice from the stored owner preference, through the resolver, to the descriptor
 * of a render request. The store keeps a versioned preference and saves real changes before it
 * shows them. The resolver picks the turn, session or owner choice in that order and checks the
 * voice's language and certification, without falling back to another voice. The descriptor then
 * accepts a spec only while its text, policy, language and voice binding still fit together.
 * Resolvers in one fixture share a certification lifetime, so a single expired check affects the
 * later ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "speech/VoiceTestSupport.hpp"
#include "speech/model/FishRenderRequestDescriptor.hpp"
#include "speech/model/VoicePreferenceStore.hpp"
#include "speech/model/VoiceSelectionResolver.hpp"

namespace roridud {
namespace {

using voice_test::failureOf;

// Remembers what was saved; can be told to fail.
class RecordingPersistence final : public VoicePreferencePersisting {
 public:
  // Ignores the requested owner, so a test can hand the store a record that belongs to someone
  // else.
  std::optional<VoicePreference> load(std::string_view) override {
    if (failLoad) throw std::runtime_error("unreadable");
    return stored;
  }
  void save(const VoicePreference& preference) override {
    // Counted before the possible failure, so saves is the number of attempts, while stored
    // changes only when a save succeeds.
    ++saves;
    if (failSave) throw std::runtime_error("disk full");
    stored = preference;
  }

  std::optional<VoicePreference> stored;
  int saves = 0;
  bool failSave = false;
  bool failLoad = false;
};

// The same moment appears as 1765713600000 milliseconds in the JSON of the decoding test.
const Date now = Date::fromUnixSeconds(1'765'713'600.0);
const VoiceProfileFailure invalidPreference(VoiceProfileError::invalidPreference);
const VoiceProfileFailure kInvalidProfileFailure(VoiceProfileError::invalidProfile);

TEST(VoicePreferenceStoreTest, DefaultInMemoryUntilTheFirstRealChange) {
  auto persistence = std::make_shared<RecordingPersistence>();
  VoicePreferenceStore store("owner_a", persistence, now);
  // With nothing stored, the store begins with the female voice at revision 1 and does not write
  // this default.
  EXPECT_EQ(store.preference(), (VoicePreference{1, "owner_a", VoiceProfileID::femaleOriginal, 1, now}));
  EXPECT_EQ(persistence->saves, 0);

  const auto later = now.adding(5);
  // A real change raises the revision from 1 to 2, takes the given time and is saved once.
  EXPECT_EQ(store.set(VoiceProfileID::malePrimary, later),
            (VoicePreference{1, "owner_a", VoiceProfileID::malePrimary, 2, later}));
  EXPECT_EQ(persistence->saves, 1);
  // Choosing the voice that is already set does nothing: the revision stays at 2 and no save is
  // attempted, even with a later time.
  EXPECT_EQ(store.set(VoiceProfileID::malePrimary, later.adding(1)).revision, 2u);
  EXPECT_EQ(persistence->saves, 1);

  // The save has to succeed before the new value becomes visible. When it fails, the caller gets
  // persistenceFailed and the store still holds the male voice at revision 2.
  persistence->failSave = true;
  EXPECT_EQ(failureOf([&] { (void)store.set(VoiceProfileID::femaleOriginal, later); }),
            VoiceProfileFailure(VoiceProfileError::persistenceFailed));
  EXPECT_EQ(store.preference().defaultProfileID, VoiceProfileID::malePrimary);
  EXPECT_EQ(store.preference().revision, 2u);

  // A reopened store continues from what was saved.
  persistence->failSave = false;
  VoicePreferenceStore reopened("owner_a", persistence, now);
  EXPECT_EQ(reopened.preference().revision, 2u);
}

TEST(VoicePreferenceStoreTest, RefusesForeignOrBrokenRecords) {
  auto persistence = std::make_shared<RecordingPersistence>();
  // The record is well formed, and only its owner differs from the one the store is opened for.
  persistence->stored = VoicePreference{1, "owner_b", VoiceProfileID::malePrimary, 4, now};
  EXPECT_EQ(failureOf([&] { VoicePreferenceStore store("owner_a", persistence, now); }), invalidPreference);
  // An exception from load reaches the caller as it is, unlike one from save, which the store
  // turns into persistenceFailed.
  persistence->failLoad = true;
  EXPECT_THROW(VoicePreferenceStore("owner_a", persistence, now), std::runtime_error);
  EXPECT_EQ(failureOf([] { VoicePreferenceStore store("", std::make_shared<RecordingPersistence>(), now); }),
            invalidPreference);
  // An infinite time cannot be used as the time of a preference, so the store refuses it when it
  // is constructed.
  EXPECT_EQ(failureOf([] {
              VoicePreferenceStore store("o", std::make_shared<RecordingPersistence>(),
                                         Date::fromSinceReference(std::numeric_limits<double>::infinity()));
            }),
            invalidPreference);

  // The revision never wraps.
  auto exhausted = std::make_shared<RecordingPersistence>();
  // The next revision would wrap to 0. The change is refused before the save is tried, which the
  // zero count confirms.
  exhausted->stored = VoicePreference{1, "owner_a", VoiceProfileID::femaleOriginal, UINT64_MAX, now};
  VoicePreferenceStore store("owner_a", exhausted, now);
  EXPECT_EQ(failureOf([&] { (void)store.set(VoiceProfileID::malePrimary, now); }), invalidPreference);
  EXPECT_EQ(exhausted->saves, 0);
}

TEST(VoicePreferenceStoreTest, ConcurrentChangesAreSavedOneAfterTheOther) {
  // Saves happen under the store's lock, so this record needs none of its own.
  struct SequenceRecorder final : VoicePreferencePersisting {
    std::optional<VoicePreference> load(std::string_view) override { return std::nullopt; }
    void save(const VoicePreference& preference) override { revisions.push_back(preference.revision); }
    std::vector<std::uint64_t> revisions;
  };
  // Reports nothing stored, so the store starts at its default with revision 1 and the first
  // recorded save carries revision 2.
  auto recorder = std::make_shared<SequenceRecorder>();
  VoicePreferenceStore store("owner_a", recorder, now);
  std::vector<std::thread> threads;
  // The two threads keep switching the voice back and forth. A call that finds its voice already
  // set is not saved, so the number of saves depends on the interleaving and is not fixed.
  for (auto id : {VoiceProfileID::malePrimary, VoiceProfileID::femaleOriginal}) {
    threads.emplace_back([&store, id] {
      for (int i = 0; i < 200; ++i) (void)store.set(id, now);
    });
  }
  for (auto& thread : threads) thread.join();
  // At least one save is certain, since the store starts on the female voice and the first call
  // for the male one is a change.
  ASSERT_FALSE(recorder->revisions.empty());
  // Revisions have to come out as 2, 3, 4 and so on without a gap or a swap; that fails if saving
  // happened outside the lock that assigns them.
  for (std::size_t i = 0; i < recorder->revisions.size(); ++i) EXPECT_EQ(recorder->revisions[i], i + 2);
  EXPECT_EQ(store.preference().revision, recorder->revisions.back());
}

TEST(VoicePreferenceTest, DecodingChecksSchemaFirstThenTheRules) {
  const auto decode = [](std::string_view text) { return VoicePreference::fromJson(json::parse(text)); };
  // Unknown keys such as "extra" are ignored here.
  EXPECT_EQ(decode(R"({"schema_version":1,"owner_id":"o","default_profile_id":"male.primary","revision":3,)"
                   R"("updated_at":1765713600000,"extra":true})"),
            (VoicePreference{1, "o", VoiceProfileID::malePrimary, 3, now}));
  // The other required keys are absent too, so getting invalidPreference and not a JsonException
  // shows that the schema version is judged before they are read.
  EXPECT_EQ(failureOf([&] { (void)decode(R"({"schema_version":2})"); }), invalidPreference);
  EXPECT_EQ(failureOf([&] {
              (void)decode(R"({"schema_version":1,"owner_id":"o","default_profile_id":"male.primary","revision":0,)"
                           R"("updated_at":1})");
            }),
            invalidPreference);
  EXPECT_EQ(failureOf([&] {
              (void)decode(R"({"schema_version":1,"owner_id":"","default_profile_id":"male.primary","revision":1,)"
                           R"("updated_at":1})");
            }),
            invalidPreference);
  // An unknown profile name or an absent key is a decoding error and gives a JsonException. Values
  // that decode but break a rule, such as revision 0 or an empty owner, give invalidPreference.
  EXPECT_THROW((void)decode(R"({"schema_version":1,"owner_id":"o","default_profile_id":"robot","revision":1,)"
                            R"("updated_at":1})"),
               json::JsonException);
  EXPECT_THROW((void)decode(R"({"schema_version":1,"owner_id":"o","default_profile_id":"male.primary",)"
                            R"("updated_at":1})"),
               json::JsonException);
}

// The catalog is built from lifetime, so lifetime has to be declared before it. The certification
// runs for one hour from verifiedMs with no skew, and from 1,000 on the continuous clock, which is
// why the tests pass 2'000 as a reading inside the window.
class VoiceSelectionResolverTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t verifiedMs = 1'765'000'000'000;
  static constexpr std::int64_t endMs = verifiedMs + 3'600'000;

  VoiceSelectionResolver resolver(VoiceProfileID ownerDefault) {
    return VoiceSelectionResolver{catalog, VoicePreference{1, "o", ownerDefault, 1, now}};
  }
  static Date atMs(std::int64_t ms) { return Date::fromUnixSeconds(static_cast<double>(ms) / 1000.0); }

  std::shared_ptr<VoiceProfileCertificationLifetime> lifetime =
      VoiceProfileCertificationLifetime::make(verifiedMs, 1'000, endMs, 0);
  VoiceProfileCatalog catalog = voice_test::certifiedMaleCatalog(lifetime);
};

TEST_F(VoiceSelectionResolverTest, TurnThenSessionThenOwnerWithoutFallback) {
  const auto owner = resolver(VoiceProfileID::femaleOriginal);
  const auto at = atMs(verifiedMs + 10);
  // Turn and session choices are both given, and the turn wins.
  const auto both = owner.resolve({"en", VoiceProfileID::femaleOriginal, VoiceProfileID::malePrimary}, at, 2'000);
  EXPECT_EQ(both.profileID, VoiceProfileID::femaleOriginal);
  EXPECT_EQ(both.selectionScope, VoiceSelectionScope::turn);
  // The result carries the normalized language "en", not the "en-GB" that was asked for, along
  // with the catalog digest and profile revision it was resolved from.
  const auto session = owner.resolve({"en-GB", std::nullopt, VoiceProfileID::malePrimary}, at, 2'000);
  EXPECT_EQ(session.profileID, VoiceProfileID::malePrimary);
  EXPECT_EQ(session.selectionScope, VoiceSelectionScope::session);
  EXPECT_EQ(session.language, "en");
  EXPECT_EQ(session.catalogDigest, catalog.digest());
  EXPECT_EQ(session.providerReferenceID, voice_test::maleReference);
  EXPECT_EQ(session.profileRevision, 3u);
  const auto byOwner = resolver(VoiceProfileID::malePrimary).resolve({"zh-CN", {}, {}}, at, 2'000);
  EXPECT_EQ(byOwner.selectionScope, VoiceSelectionScope::owner);
  EXPECT_EQ(byOwner.language, "zh-Hans");

  // A tag without a concrete language is malformed input and gives invalidProfile, while "ja" is a
  // proper language the voice does not support and gives unavailable for that voice.
  EXPECT_EQ(failureOf([&] { (void)owner.resolve({"auto", {}, {}}, at, 2'000); }), kInvalidProfileFailure);
  EXPECT_EQ(failureOf([&] { (void)owner.resolve({"ja", {}, {}}, at, 2'000); }),
            VoiceProfileFailure::unavailable(VoiceProfileID::femaleOriginal));
  // Times that cannot become a usable millisecond count are refused: one before 1970, and 1e17
  // seconds, which is 1e20 ms and beyond a signed 64-bit value.
  EXPECT_EQ(failureOf([&] { (void)owner.resolve({"en", {}, {}}, Date::fromUnixSeconds(-1), 2'000); }), kInvalidProfileFailure);
  EXPECT_EQ(failureOf([&] { (void)owner.resolve({"en", {}, {}}, Date::fromUnixSeconds(1e17), 2'000); }),
            kInvalidProfileFailure);
  // Malformed input is reported before the voice's own state.
  const VoiceSelectionResolver candidateMale{VoiceProfileCatalog::builtIn(voice_test::maleReference, 3, 2),
                                             VoicePreference{1, "o", VoiceProfileID::malePrimary, 1, now}};
  EXPECT_EQ(failureOf([&] { (void)candidateMale.resolve({"und", {}, {}}, at, 2'000); }), kInvalidProfileFailure);
  EXPECT_EQ(failureOf([&] { (void)candidateMale.resolve({"en", {}, {}}, at, 2'000); }),
            VoiceProfileFailure::unavailable(VoiceProfileID::malePrimary));
}

TEST_F(VoiceSelectionResolverTest, AnExpiredCertificationStaysRevoked) {
  const auto male = resolver(VoiceProfileID::malePrimary);
  // The last millisecond inside the window still works and leaves the lifetime intact for the next
  // step.
  EXPECT_NO_THROW((void)male.resolve({"en", {}, {}}, atMs(endMs - 1), 2'000));
  EXPECT_EQ(failureOf([&] { (void)male.resolve({"en", {}, {}}, atMs(endMs), 2'000); }),
            VoiceProfileFailure::unavailable(VoiceProfileID::malePrimary));
  // The time goes back into the window, but the check at endMs has already revoked the lifetime,
  // so setting a clock back does not revive the voice.
  EXPECT_EQ(failureOf([&] { (void)male.resolve({"en", {}, {}}, atMs(verifiedMs + 1), 2'000); }),
            VoiceProfileFailure::unavailable(VoiceProfileID::malePrimary));
  // The built-in female voice has no lifetime and is still spoken.
  EXPECT_NO_THROW((void)male.resolve({"en", VoiceProfileID::femaleOriginal, {}}, atMs(endMs + 1), UINT64_MAX));
}

TEST_F(VoiceSelectionResolverTest, ConcurrentChecksOfOneLifetimeAgree) {
  const auto male = resolver(VoiceProfileID::malePrimary);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        try {
          (void)male.resolve({"en", {}, {}}, atMs(i == 0 && k == 100 ? endMs : verifiedMs + 1), 2'000);
        } catch (const VoiceProfileFailure&) {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(lifetime->irrevocablyRevoked());
  // Thread 0 is refused at step 100 and at the 99 steps after it, which makes 100 for certain. How
  // many refusals the other threads add depends on timing.
  EXPECT_GE(refused.load(), 100);
}

class FishRenderRequestDescriptorTest : public VoiceSelectionResolverTest {
 protected:
  // Makes a spec that passes every descriptor check, so a test can spoil one part of it. The voice
  // is resolved anew on each call, and the language is copied from it because the two have to be
  // spelled the same.
  SpeechRenderSpec spec(std::string text = "Hello there.") {
    SpeechRenderSpec s;
    s.speechJobID = "job";
    s.attemptID = "attempt";
    s.playbackGeneration = 1;
    s.text = std::move(text);
    s.voice = resolver(VoiceProfileID::malePrimary).resolve({"en", {}, {}}, atMs(verifiedMs + 1), 2'000);
    s.language = s.voice.language;
    s.contentPolicyRevision = 2;
    return s;
  }
};

TEST_F(FishRenderRequestDescriptorTest, CarriesTheIdentityTextAndTheBoundVoice) {
  // Runs of blanks and line breaks shrink to one space and the ends are trimmed before the text
  // enters the descriptor.
  const FishRenderRequestDescriptor descriptor(spec("  Hello\n there.  "));
  EXPECT_EQ(descriptor.text, "Hello there.");
  EXPECT_EQ(descriptor.language, "en");
  EXPECT_EQ(descriptor.profileID, VoiceProfileID::malePrimary);
  EXPECT_EQ(descriptor.providerReferenceID, voice_test::maleReference);
  EXPECT_EQ(descriptor.providerModel, "s2-pro");
  EXPECT_EQ(descriptor.sampleRate, 24000);
  // Sensitive text is not refused: the descriptor is made, but with a fixed sentence in place of
  // the original.
  EXPECT_EQ(FishRenderRequestDescriptor(spec("the token: abc")).text,
            "Sensitive or executable details are available only on the secure text surface.");
}

TEST_F(FishRenderRequestDescriptorTest, EveryBrokenBindingIsRefused) {
  // Each entry spoils a valid spec in one respect. Policy revisions 1 and 3 enclose the accepted
  // 2. The catalog digest keeps its length, since seven characters are replaced by the seven of
  // "sha256:", so its form is what fails. Profile revision 4 looks valid alone but no longer fits
  // the binding digest, which was computed for 3.
  const std::function<void(SpeechRenderSpec&)> breaks[] = {
      [](auto& s) { s.text = " \n\t "; },
      [](auto& s) { s.contentPolicyRevision = 1; },
      [](auto& s) { s.contentPolicyRevision = 3; },
      [](auto& s) { s.voice.profileRevision = 0; },
      [](auto& s) { s.voice.catalogDigest = "sha256:" + s.voice.catalogDigest.substr(7); },
      [](auto& s) { s.voice.certificationReceiptDigest[0] = 'A'; },
      [](auto& s) { s.voice.rendererBindingDigest = crypto::sha256Hex("other"); },
      [](auto& s) { s.voice.profileRevision = 4; },
      [](auto& s) { s.voice.provider = "other"; },
      [](auto& s) { s.voice.sampleRate = 16000; },
      [](auto& s) { s.voice.providerModel = "s1"; },
      [](auto& s) { s.language = s.voice.language = "ja"; },
      [](auto& s) { s.voice.providerReferenceID += "x"; },
      [](auto& s) { s.language = "en-US"; },  // normalizes to the voice's "en", but is not spelled the same
  };
  // The unspoiled spec has to pass first; otherwise the refusals below could come from something
  // the cases have in common.
  EXPECT_NO_THROW(FishRenderRequestDescriptor{spec()});
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    // Every case starts from a new spec, so changes do not add up from one case to the next.
    SpeechRenderSpec broken = spec();
    breaks[i](broken);
    EXPECT_EQ(failureOf([&] { FishRenderRequestDescriptor descriptor(broken); }), kInvalidProfileFailure) << "case " << i;
  }
}

TEST_F(FishRenderRequestDescriptorTest, ReferenceAndLanguageShapes) {
  // A voice of its own whose binding is self-consistent, so only the shape rule can refuse it.
  const auto withReference = [&](std::string reference, std::string language) {
    SpeechRenderSpec s = spec();
    s.voice.providerReferenceID = reference;
    s.voice.providerReferenceDigest = crypto::sha256Hex(reference);
    s.voice.supportedLanguages = {language};
    // Computed after the reference digest and languages are replaced, because it covers both; with
    // the old value the binding check would refuse the spec before its shape mattered.
    s.voice.rendererBindingDigest = VoiceProfile::rendererBindingDigest(
        s.voice.profileID, s.voice.profileRevision, s.voice.providerReferenceDigest, s.voice.supportedLanguages);
    s.language = s.voice.language = language;
    return s;
  };
  EXPECT_NO_THROW(FishRenderRequestDescriptor{withReference(std::string(256, 'r'), "en")});
  // The limit is 256 characters, as for a profile's reference.
  EXPECT_EQ(failureOf([&] { FishRenderRequestDescriptor d(withReference(std::string(257, 'r'), "en")); }),
            kInvalidProfileFailure);
  EXPECT_EQ(failureOf([&] { FishRenderRequestDescriptor d(withReference("a\tb", "en")); }), kInvalidProfileFailure);
  EXPECT_NO_THROW(FishRenderRequestDescriptor{withReference("r", "de-DE")});
  EXPECT_EQ(failureOf([&] { FishRenderRequestDescriptor d(withReference("r", "de_DE")); }), kInvalidProfileFailure);
  // The language is taken literally here: a leading blank is refused, although normalizeConcrete
  // would trim it.
  EXPECT_EQ(failureOf([&] { FishRenderRequestDescriptor d(withReference("r", " de-DE")); }), kInvalidProfileFailure);
}

}  // namespace
}  // namespace roridud
