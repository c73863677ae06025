/*
 * Checks how fixed phrases are kept on disk as PCM files: what gets written, which files are
 * served, and which are deleted or left in place. Expected bytes come from a separate oracle given
 * the same voice, policy and text digest, so a layout mistake shared by writer and reader still
 * shows. Each fixture test starts with an empty folder of its own and a path named after the
 * phrase's identity digest; place() puts prepared bytes there before load() is called. Many
 * damaged files differ from a good one in a single spot, so a refusal points at one check.
 */
#include "speechout/FixedSpeechCache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "base/Hex.hpp"
#include "base/Sha256Hex.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "ResponseOracle.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPhrase = "我在听。";
// Part of the file's identity, and the last folder of the path built in SetUp: a file written
// under 2 is refused when asked for under 3.
constexpr std::uint64_t kPolicy = 2;

// The one voice that version-1 files are served to. Its renderer binding is 64 lowercase hex
// digits, since save() writes nothing when the binding has an uppercase digit.
ResolvedVoiceSnapshot legacyVoice() {
  ResolvedVoiceSnapshot voice;
  voice.profileID = VoiceProfileID::femaleOriginal;
  voice.profileRevision = 1;
  voice.provider = "fish";
  voice.providerModel = "s2-pro";
  voice.sampleRate = 24000;
  voice.providerReferenceDigest = crypto::sha256Hex("8d8af87156138587d2664b6277f9e184");
  voice.rendererBindingDigest = std::string(64, 'b');
  return voice;
}

// Shares provider, model and reference with the legacy voice, so a refusal rests on profile,
// revision or binding. The binding starts with sixteen different hex digits, which exposes swapped
// digits that a run of one letter would hide.
ResolvedVoiceSnapshot maleVoice() {
  ResolvedVoiceSnapshot voice = legacyVoice();
  voice.profileID = VoiceProfileID::malePrimary;
  voice.profileRevision = 7;
  voice.rendererBindingDigest = "0123456789abcdef" + std::string(48, 'c');
  return voice;
}

// Samples 1, -2, 3, ... as 16-bit little-endian: audible, and every byte position differs.
Bytes pcmOf(std::size_t bytes) {
  // Starts zeroed, and the loop fills whole samples only: for 4801 bytes it writes 2400 samples
  // and leaves the last byte 0.
  Bytes pcm(bytes);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    // The magnitude runs from 1 to 3000 and then starts over, so it fits 16 bits at any length.
    // For i = 2 the sample is -2, or 0xFFFE, stored as FE FF.
    const auto sample = static_cast<std::int16_t>((i / 2 % 2 == 0 ? 1 : -1) * static_cast<int>(i / 2 % 3000 + 1));
    pcm[i] = static_cast<std::uint8_t>(sample & 0xff);
    pcm[i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
  }
  return pcm;
}

// The current-format file as the oracle builds it, independently of our writer.
std::string oracleFile(const ResolvedVoiceSnapshot& voice, std::uint64_t policy, std::string_view text,
                       ByteView pcm) {
  // Only the text digest is taken from the identity computed here; voice, revisions and binding
  // are handed over as plain arguments for the oracle to build the header from.
  const auto identity = FixedSpeechCacheIdentity::of(text, voice, policy);
  return testing::runResponseOracle("fixed-speech-cache " + std::string(rawValue(voice.profileID)) + " " +
                       std::to_string(voice.profileRevision) + " " + std::to_string(policy) + " " +
                       identity.normalizedTextDigest + " " + voice.rendererBindingDigest,
                   pcm);
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison fails
// instead of throwing.
std::string contents(const fs::path& url) {
  std::ifstream in(url, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FixedSpeechCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = root.path() / "cache" / "female.original" / "1" / "2";
    fs::create_directories(folder);
    // Sets the mode of each created folder to owner-only whatever the umask is, and stops before
    // the temporary root itself.
    for (fs::path p = folder; p != root.path(); p = p.parent_path()) fs::permissions(p, fs::perms::owner_all);
    url = folder / (FixedSpeechCacheIdentity::of(kPhrase, legacyVoice(), kPolicy).digestHex() + ".vuzuze");
  }

  // Removes first, so that a symlink left at the path is replaced and not written through. The
  // unnamed stream closes at the end of its statement, so the bytes are on disk before the mode is
  // set.
  void place(const std::string& bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
    fs::remove(url);
    std::ofstream(url, std::ios::binary) << bytes;
    fs::permissions(url, mode);
  }

  testing::TemporaryDirectory root;
  fs::path folder;
  fs::path url;
};

TEST_F(FixedSpeechCacheTest, SavedFileIsTheOraclesByteForByteAndLoadsBack) {
  // One sample, a tenth of a second at 24 kHz, and the largest size accepted. Each save also has
  // to replace the file of the round before.
  for (const std::size_t size : {std::size_t{2}, std::size_t{4800}, FixedSpeechCache::maximumPCMBytes}) {
    const Bytes pcm = pcmOf(size);
    FixedSpeechCache::save(pcm, kPhrase, legacyVoice(), kPolicy, url);
    ASSERT_EQ(contents(url), oracleFile(legacyVoice(), kPolicy, kPhrase, pcm)) << size;
    EXPECT_EQ((fs::status(url).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, legacyVoice(), kPolicy), pcm) << size;
  }
  // Another identity (voice, revisions) gives another digest; the oracle pins each.
  const fs::path other = folder / "male.vuzuze";
  // The largest 64-bit policy revision would change if it passed through a signed or narrower
  // type. The path is free to choose: save() writes where it is told, whatever the file name.
  FixedSpeechCache::save(pcmOf(6), kPhrase, maleVoice(), 18446744073709551615u, other);
  EXPECT_EQ(contents(other), oracleFile(maleVoice(), 18446744073709551615u, kPhrase, pcmOf(6)));
}

TEST_F(FixedSpeechCacheTest, ReadableButWrongFilesAreDeletedOnLoad) {
  const Bytes pcm = pcmOf(4800);
  const std::string good = oracleFile(legacyVoice(), kPolicy, kPhrase, pcm);
  ResolvedVoiceSnapshot otherBinding = legacyVoice();
  otherBinding.rendererBindingDigest = std::string(64, 'a');
  ResolvedVoiceSnapshot otherRevision = legacyVoice();
  otherRevision.profileRevision = 2;
  // Overwrites the big-endian PCM length at bytes 104 to 107 and leaves the rest valid: 4798 is 00
  // 00 12 BE, where the good file has 00 00 12 C0.
  const auto withLength = [&](std::uint32_t n) {
    std::string file = good;
    for (int i = 0; i < 4; ++i) file[104 + i] = static_cast<char>(n >> (24 - 8 * i));
    return file;
  };
  // Flips the lowest bit of one byte. On the last PCM byte the audio stays audible and the length
  // right, so only the digest can give the change away.
  const auto flipped = [&](std::size_t at) {
    std::string file = good;
    file[at] = static_cast<char>(file[at] ^ 0x01);
    return file;
  };
  // The defaults ask for exactly what the good file holds; a case either damages the bytes or asks
  // for something else. The silent file has a digest and length that match its PCM, so silence
  // alone rules it out.
  const struct {
    const char* name;
    std::string file;
    ResolvedVoiceSnapshot voice = legacyVoice();
    std::uint64_t policy = kPolicy;
    std::string_view text = kPhrase;
  } cases[] = {
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte long", good + '\x01'},
      {"length field one sample short", withLength(4798)},
      {"odd length", withLength(4799)},
      {"header only", good.substr(0, 108)},
      {"silent PCM", oracleFile(legacyVoice(), kPolicy, kPhrase, Bytes(4800, 0))},
      {"corrupt PCM", flipped(good.size() - 1)},
      {"corrupt PCM digest", flipped(72)},
      {"other magic", "RIRUVU03" + good.substr(8)},
      {"another phrase", good, legacyVoice(), kPolicy, "请稍候。"},
      {"another content policy revision", good, legacyVoice(), 3},
      {"another profile revision", good, otherRevision},
      {"another voice", good, maleVoice()},
      {"another renderer binding", good, otherBinding},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    place(c.file);
    EXPECT_EQ(FixedSpeechCache::load(url, c.text, c.voice, c.policy), std::nullopt) << c.name;
    // Deleting matters as much as refusing: the next save finds a free path and the bad file is
    // not read again.
    EXPECT_FALSE(fs::exists(url)) << c.name;
  }

  // One non-zero sample is the smallest file that loads.
  const Bytes single{0x00, 0x01};
  place(oracleFile(legacyVoice(), kPolicy, kPhrase, single));
  // The header takes 108 bytes and the single sample 2.
  EXPECT_EQ(contents(url).size(), 110u);
  EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, legacyVoice(), kPolicy), single);
}

TEST_F(FixedSpeechCacheTest, UnreadableFilesAreKeptAndMissingOnesAnswerNothing) {
  EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, legacyVoice(), kPolicy), std::nullopt);
  const std::string good = oracleFile(legacyVoice(), kPolicy, kPhrase, pcmOf(4800));
  // Three files load() must not read: one the group can read, one a byte over the size limit, and
  // a symlink. The first and the link's target hold valid contents, so the mode or the link is the
  // only reason to refuse them.
  const std::function<void()> arrangements[] = {
      [&] { place(good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read); },
      [&] { place(std::string(FixedSpeechCache::maximumFileBytes + 1, 'x')); },
      [&] {
        place(good);
        fs::rename(url, folder / "target");
        fs::create_symlink(folder / "target", url);
      },
  };
  for (std::size_t i = 0; i < std::size(arrangements); ++i) {
    arrangements[i]();
    EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, legacyVoice(), kPolicy), std::nullopt) << i;
    // Looks at the link itself, so it would notice the link being deleted even though its target
    // is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(url))) << i;
    fs::remove(url);
  }
}

TEST_F(FixedSpeechCacheTest, UnfitPCMOrVoiceWritesNothingAndKeepsTheEarlierFile) {
  ResolvedVoiceSnapshot upper = legacyVoice();
  // Still 64 hex digits, so only the letter case makes it unfit.
  upper.rendererBindingDigest = std::string(63, 'b') + "B";
  // The overlong PCM exceeds the limit by two bytes, which keeps the count even, so the length
  // check has to catch it and not the parity check.
  const struct {
    const char* name;
    Bytes pcm;
    ResolvedVoiceSnapshot voice = legacyVoice();
  } cases[] = {
      {"empty", {}},
      {"odd", pcmOf(4801)},
      {"one byte too long", pcmOf(FixedSpeechCache::maximumPCMBytes + 2)},
      {"silent", Bytes(4800, 0)},
      {"uppercase binding", pcmOf(4800), upper},
  };
  for (const auto& c : cases) {
    FixedSpeechCache::save(c.pcm, kPhrase, c.voice, kPolicy, url);
    EXPECT_FALSE(fs::exists(url)) << c.name;
  }
  const std::string earlier = oracleFile(legacyVoice(), kPolicy, kPhrase, pcmOf(4800));
  place(earlier);
  // The same refusals once more, now over a good file: an unfit save must neither truncate nor
  // remove what is there.
  for (const auto& c : cases) FixedSpeechCache::save(c.pcm, kPhrase, c.voice, kPolicy, url);
  EXPECT_EQ(contents(url), earlier);

  // A voice whose binding is not strict lowercase cannot load either: the file found for it goes.
  EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, upper, kPolicy), std::nullopt);
  EXPECT_FALSE(fs::exists(url));
}

TEST_F(FixedSpeechCacheTest, VersionOneFilesServeOnlyTheBuiltInLegacyVoice) {
  const Bytes pcm = pcmOf(4800);
  // A version-1 file at the current location is keyed by the identity digest; built from the oracle's pieces.
  const std::string current = oracleFile(legacyVoice(), kPolicy, kPhrase, pcm);
  // Keeps identity bytes 8 to 39, drops bytes 40 to 71, then takes the 36 bytes of PCM digest and
  // length. The header shrinks from 108 to 76 bytes, so this file has 4876 bytes against 4908.
  const std::string versionOne = "VIRIZO01" + current.substr(8, 32) + current.substr(72, 36) + current.substr(108);

  place(versionOne);
  EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, maleVoice(), kPolicy), std::nullopt);
  EXPECT_FALSE(fs::exists(url)) << "another voice's version-1 file";

  place(versionOne.substr(0, versionOne.size() - 1));
  EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, legacyVoice(), kPolicy), std::nullopt);
  EXPECT_FALSE(fs::exists(url)) << "a truncated version-1 file";

  // Loading has a side effect here: it returns the PCM and also replaces the file, so a later load
  // finds the current format.
  place(versionOne);
  EXPECT_EQ(FixedSpeechCache::load(url, kPhrase, legacyVoice(), kPolicy), pcm);
  EXPECT_EQ(contents(url), current) << "rewritten in the current format, 32 bytes longer";
  EXPECT_EQ(contents(url).size(), versionOne.size() + 32);

  // Legacy lead-in files carry the phrase as passed, under the old renderer's key; that loader never deletes.
  const fs::path leadIn = folder / "lead-in.pcm";
  const std::string leadInFile = testing::runResponseOracle("fixed-speech-cache-v1 '" + std::string(kPhrase) + "'", pcm);
  std::ofstream(leadIn, std::ios::binary) << leadInFile;
  fs::permissions(leadIn, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(FixedSpeechCache::loadLegacy(leadIn, kPhrase, legacyVoice()), pcm);
  EXPECT_EQ(FixedSpeechCache::loadLegacy(leadIn, "请稍候。", legacyVoice()), std::nullopt);
  EXPECT_EQ(FixedSpeechCache::loadLegacy(leadIn, kPhrase, maleVoice()), std::nullopt);
  // Appending keeps the mode, so the extra byte is the only thing wrong; the file is refused but
  // stays.
  std::ofstream(leadIn, std::ios::binary | std::ios::app) << '\x01';
  EXPECT_EQ(FixedSpeechCache::loadLegacy(leadIn, kPhrase, legacyVoice()), std::nullopt);
  EXPECT_TRUE(fs::exists(leadIn));
}

TEST(FixedSpeechCacheChecks, AudibilityAndStrictDigests) {
  EXPECT_FALSE(FixedSpeechCache::containsAudiblePCM16({}));
  EXPECT_FALSE(FixedSpeechCache::containsAudiblePCM16(Bytes{0x01}));
  EXPECT_FALSE(FixedSpeechCache::containsAudiblePCM16(Bytes(6, 0)));
  EXPECT_FALSE(FixedSpeechCache::containsAudiblePCM16(Bytes{0x00, 0x00, 0x01})) << "odd";
  // The bytes 00 80 are the sample -32768, whose low byte is zero, so a check of low bytes alone
  // would call it silent.
  EXPECT_TRUE(FixedSpeechCache::containsAudiblePCM16(Bytes{0x00, 0x00, 0x00, 0x80}));
  EXPECT_TRUE(FixedSpeechCache::containsAudiblePCM16(Bytes{0x00, 0x00, 0x01, 0x00}));

  // A leading zero byte and an FF byte have to survive decoding and encoding unchanged.
  const std::string digest = "00ff" + std::string(60, '7');
  const auto decoded = FixedSpeechCache::strictDigestData(digest);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(hex::encode(*decoded), digest);
  // The first two have the wrong length. The other three are 64 characters long and fail only on
  // uppercase, a space or a letter outside hex.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "00FF" + std::string(60, '7'),
                                " " + std::string(63, 'a'), std::string(62, 'a') + "g0"}) {
    EXPECT_EQ(FixedSpeechCache::strictDigestData(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace roridud
