/*
 * Keeps rendered PCM of fixed phrases on disk, bound by digests to text, voice and content policy.
 * save() puts a header of magic, identity, renderer binding, PCM digest and length before the
 * samples, and load() checks each of these before handing the samples out, discarding a file that
 * fails. Files in the older layout, which has no binding, are accepted for one built-in voice
 * only; load() rewrites them in the current layout, while loadLegacy() only reads.
 */
#include "speechout/FixedSpeechCache.hpp"

#include <algorithm>
#include <system_error>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/RawValueEnum.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Sha256Hex.hpp"
#include "foundation/Log.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/VoiceProfile.hpp"

namespace roridud {

namespace {

using Digest32 = std::array<std::uint8_t, 32>;

// Used as a digest to recognise the built-in voice and verbatim in the lead-in key, so another
// value would make the older files unusable.
constexpr std::string_view kLegacyReferenceID = "8d8af87156138587d2664b6277f9e184";

void appendBigEndian32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t readBigEndian32(ByteView bytes, std::size_t offset) {
  // Each byte is widened first; left alone it would become a signed int, and 0x80 or more shifted
  // by 24 would reach the sign bit.
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

bool sameBytes(ByteView file, std::size_t offset, ByteView expected) {
  return std::equal(expected.begin(), expected.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Whether the file holds valid PCM after a header of `headerBytes`, its length field at `lengthOffset` and its
// digest at `digestOffset`: every check the two formats share.
bool holdsValidPCM(ByteView file, std::size_t headerBytes, std::size_t lengthOffset, std::size_t digestOffset) {
  const std::uint32_t length = readBigEndian32(file, lengthOffset);
  if (length % 2 != 0 || length < 2 || length > FixedSpeechCache::maximumPCMBytes) return false;
  // The samples must fill the rest of the file exactly, so truncated and extended files both fail.
  // The subtraction needs a file no shorter than its header, which the callers check first.
  if (length != file.size() - headerBytes) return false;
  const ByteView pcm = file.subspan(headerBytes);
  return sameBytes(file, digestOffset, crypto::sha256(pcm)) && FixedSpeechCache::containsAudiblePCM16(pcm);
}

// The PCM in the file's own buffer: a second buffer of up to 384 KB costs more in fresh pages than the copy.
Bytes withoutHeader(Bytes file, std::size_t headerBytes) {
  // Shifts the samples down in place, so a view taken of the buffer earlier must not be used
  // afterwards.
  file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(headerBytes));
  return file;
}

bool fileExists(const std::filesystem::path& url) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as present; a failed
  // lookup counts as absent.
  return std::filesystem::symlink_status(url, error).type() != std::filesystem::file_type::not_found && !error;
}

std::optional<Bytes> readBounded(const std::filesystem::path& url, std::int64_t maximumBytes) {
  try {
    return SecureLocalFile::read(url, maximumBytes);
  } catch (const SecureLocalFileFailure&) {
    return std::nullopt;
  }
}

}  // namespace

FixedSpeechCacheIdentity FixedSpeechCacheIdentity::of(std::string_view text, const ResolvedVoiceSnapshot& voice,
                                                      std::uint64_t contentPolicyRevision) {
  return {voice.profileID, voice.profileRevision, contentPolicyRevision,
          crypto::sha256Hex(SpeechTextIdentity::normalized(text, std::nullopt))};
}

std::array<std::uint8_t, 32> FixedSpeechCacheIdentity::digest() const {
  Bytes preimage;
  for (const std::string& field : {std::string(rawValue(profileID)), std::to_string(profileRevision),
                                   std::to_string(contentPolicyRevision), normalizedTextDigest}) {
    // The length prefix keeps the field boundaries in the hash: revisions 1 and 12 would otherwise
    // join to 112 just as 11 and 2 do.
    appendBigEndian32(preimage, static_cast<std::uint32_t>(field.size()));
    const ByteView bytes = asBytes(field);
    preimage.insert(preimage.end(), bytes.begin(), bytes.end());
  }
  return crypto::sha256(preimage);
}

std::string FixedSpeechCacheIdentity::digestHex() const { return hex::encode(digest()); }

bool FixedSpeechCache::containsAudiblePCM16(ByteView pcm) noexcept {
  if (pcm.empty() || pcm.size() % 2 != 0) return false;
  // Any non-zero sample is above the threshold, so the scan needs no arithmetic per sample.
  return std::ranges::any_of(pcm, [](std::uint8_t byte) { return byte != 0; });
}

std::optional<std::array<std::uint8_t, 32>> FixedSpeechCache::strictDigestData(std::string_view text) {
  if (!hex::isLowercase(text, 64)) return std::nullopt;
  const std::optional<Bytes> bytes = hex::decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest32 digest{};
  std::ranges::copy(*bytes, digest.begin());
  return digest;
}

bool FixedSpeechCache::isBuiltInLegacyVoice(const ResolvedVoiceSnapshot& voice) {
  // The older layout stores no renderer binding, so the voice is pinned here field by field
  // instead.
  return voice.profileID == VoiceProfileID::femaleOriginal && voice.profileRevision == 1 && voice.provider == "fish" &&
         voice.providerModel == "s2-pro" && voice.sampleRate == 24000 &&
         voice.providerReferenceDigest == crypto::sha256Hex(kLegacyReferenceID);
}

std::array<std::uint8_t, 32> FixedSpeechCache::legacyLeadInKey(std::string_view text) {
  std::string preimage = "s2-pro|24000|";
  preimage += kLegacyReferenceID;
  preimage += '|';
  // The text enters as given, without the normalisation used for the identity digest.
  preimage += text;
  return crypto::sha256(asBytes(preimage));
}

void FixedSpeechCache::save(ByteView pcm, std::string_view text, const ResolvedVoiceSnapshot& voice,
                            std::uint64_t contentPolicyRevision, const std::filesystem::path& url) {
  if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > maximumPCMBytes || !containsAudiblePCM16(pcm)) return;
  const std::optional<Digest32> binding = strictDigestData(voice.rendererBindingDigest);
  // load() refuses a file without a well-formed binding, so none is written.
  if (!binding) return;
  try {
    Bytes file;
    file.reserve(headerBytes + pcm.size());
    // The order of these inserts fixes the offsets load() reads: identity at 8, binding at 40, PCM
    // digest at 72, length at 104, samples from 108.
    const ByteView magicBytes = asBytes(magic);
    file.insert(file.end(), magicBytes.begin(), magicBytes.end());
    const Digest32 identity = FixedSpeechCacheIdentity::of(text, voice, contentPolicyRevision).digest();
    file.insert(file.end(), identity.begin(), identity.end());
    file.insert(file.end(), binding->begin(), binding->end());
    const Digest32 pcmDigest = crypto::sha256(pcm);
    file.insert(file.end(), pcmDigest.begin(), pcmDigest.end());
    appendBigEndian32(file, static_cast<std::uint32_t>(pcm.size()));
    file.insert(file.end(), pcm.begin(), pcm.end());
    if (std::cmp_greater(file.size(), maximumFileBytes)) throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
    SecureLocalFile::atomicWrite(file, url, maximumFileBytes);
  } catch (const std::exception&) {
    // Saving is best effort: the caller gets no sign of the failure and keeps its PCM.
    Log::write(saveFailedMessage);
  }
}

std::optional<Bytes> FixedSpeechCache::load(const std::filesystem::path& url, std::string_view text,
                                            const ResolvedVoiceSnapshot& voice, std::uint64_t contentPolicyRevision) {
  if (!fileExists(url)) return std::nullopt;
  std::optional<Bytes> read = readBounded(url, maximumFileBytes);
  // A failed read is a miss, but the file stays; only content that was read and refused is
  // removed.
  if (!read) return std::nullopt;
  const ByteView file = *read;
  const Digest32 identity = FixedSpeechCacheIdentity::of(text, voice, contentPolicyRevision).digest();
  const auto invalid = [&]() -> std::optional<Bytes> {
    discardInvalid(url);
    return std::nullopt;
  };

  if (file.size() >= legacyMagic.size() && sameBytes(file, 0, asBytes(legacyMagic))) {
    if (!isBuiltInLegacyVoice(voice)) return invalid();
    // The same magic as in loadLegacy(), but here the key at offset 8 is the identity digest, not
    // the lead-in key.
    if (file.size() < legacyHeaderBytes + 2 || !sameBytes(file, 8, identity)) return invalid();
    if (!holdsValidPCM(file, legacyHeaderBytes, 72, 40)) return invalid();
    Bytes pcm = withoutHeader(std::move(*read), legacyHeaderBytes);
    // Replaces the older file with the current layout; the PCM is returned whether or not that
    // succeeds.
    save(pcm, text, voice, contentPolicyRevision, url);
    return pcm;
  }

  // Size is tested first because sameBytes() checks no bounds; the extra 2 bytes are one sample,
  // the least a file may hold. Another text, profile or revision at this path fails on the
  // identity and costs the file.
  if (file.size() < headerBytes + 2 || !sameBytes(file, 0, asBytes(magic)) || !sameBytes(file, 8, identity)) {
    return invalid();
  }
  const std::optional<Digest32> binding = strictDigestData(voice.rendererBindingDigest);
  // The identity covers profile, revisions and text only; this catches a different renderer
  // binding under the same profile revision.
  if (!binding || !sameBytes(file, 40, *binding)) return invalid();
  if (!holdsValidPCM(file, headerBytes, 104, 72)) return invalid();
  return withoutHeader(std::move(*read), headerBytes);
}

std::optional<Bytes> FixedSpeechCache::loadLegacy(const std::filesystem::path& url, std::string_view text,
                                                  const ResolvedVoiceSnapshot& voice) {
  if (!isBuiltInLegacyVoice(voice)) return std::nullopt;
  std::optional<Bytes> read = readBounded(url, maximumLegacyFileBytes);
  if (!read) return std::nullopt;
  const ByteView file = *read;
  if (file.size() < legacyHeaderBytes + 2 || !sameBytes(file, 0, asBytes(legacyMagic))) return std::nullopt;
  // A mismatch here is a plain miss: the file is neither removed nor rewritten.
  if (!sameBytes(file, 8, legacyLeadInKey(text)) || !holdsValidPCM(file, legacyHeaderBytes, 72, 40)) {
    return std::nullopt;
  }
  return withoutHeader(std::move(*read), legacyHeaderBytes);
}

void FixedSpeechCache::discardInvalid(const std::filesystem::path& url) noexcept {
  try {
    const SecureLocalFile::Coordinate place = SecureLocalFile::coordinate(url);
    SecureLocalFile::removeFile(place.name, place.parent);
  } catch (...) {
    // A path that cannot be resolved holds no file of ours to remove.
  }
}

}  // namespace roridud
