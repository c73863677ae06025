/*
 * Keeps one JSON preference record per owner, with load() and save() deriving the same file name
 * from the owner id and sharing one size bound.
 */
#include "speech/VoicePreferenceFilePersistence.hpp"

#include <utility>

#include "base/CanonicalEquality.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/model/VoiceProfileError.hpp"

namespace roridud {

VoicePreferenceFilePersistence::VoicePreferenceFilePersistence(std::filesystem::path rootURL)
    : rootURL_(std::move(rootURL)) {}

std::filesystem::path VoicePreferenceFilePersistence::fileURL(std::string_view ownerID) const {
  return rootURL_ / (crypto::sha256Hex(ownerID) + ".voice-preference.json");
}

std::optional<VoicePreference> VoicePreferenceFilePersistence::load(std::string_view ownerID) {
  Bytes bytes;
  try {
    bytes = SecureLocalFile::read(fileURL(ownerID), maximumFileBytes);
  } catch (const SecureLocalFileFailure& failure) {
    // Only a missing file means no preference; other read failures and parse errors reach the
    // caller, so a damaged record is not mistaken for a new owner.
    if (failure.code() == SecureLocalFileError::notFound) return std::nullopt;
    throw;
  }
  VoicePreference preference = VoicePreference::fromJson(json::parse(ByteView(bytes)));
  // The file name does not prove whose record is inside, so the stored id is compared too.
  if (!sameText(preference.ownerID, ownerID)) throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
  return preference;
}

void VoicePreferenceFilePersistence::save(const VoicePreference& preference) {
  // Counts bytes, not characters: 100 three-byte characters make 300 and are refused.
  if (preference.ownerID.size() > 256) throw VoiceProfileFailure(VoiceProfileError::invalidPreference);
  const std::string encoded = json::write(preference.toJson());
  if (encoded.size() > static_cast<std::size_t>(maximumFileBytes)) {
    throw SecureLocalFileFailure(SecureLocalFileError::tooLarge);
  }
  SecureLocalFile::atomicWrite(asBytes(encoded), fileURL(preference.ownerID), maximumFileBytes);
}

}  // namespace roridud
