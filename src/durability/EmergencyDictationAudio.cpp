/*
 * Keeps one emergency recording on disk as a WAV, sealed with AES-GCM when a key can be had and
 * plain otherwise, and turns the outcome into status text. Key derivation, sealing and opening
 * share one associated-data constant, so changing it makes files sealed earlier unreadable.
 */
#include "durability/EmergencyDictationAudio.hpp"

#include <sys/stat.h>

#include <optional>

#include "base/Crypto.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/SymmetricKey.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/DictationWavContainer.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"

namespace roridud {
namespace {

crypto::SymmetricKey emergencyAudioKey(LocalStoreKeyProviding& keyProvider) {
  // Sealing and opening both derive the audio's key here, so they agree as long as the provider
  // returns the same store key.
  const crypto::SymmetricKey storeKey = keyProvider.loadOrCreateKey();
  return crypto::SymmetricKey::derived(storeKey.bytes(), {}, asBytes(EmergencyDictationAudio::associatedData));
}

bool emergencyPathExists(const std::filesystem::path& url) {
  struct stat status {};
  return ::lstat(url.c_str(), &status) == 0;
}

}  // namespace

std::filesystem::path EmergencyDictationAudio::url() {
  return DictationRecoveryDirectory::url() / std::string(fileName);
}

EmergencyDictationAudio::Outcome EmergencyDictationAudio::write(ByteView pcm16,
                                                                LocalStoreKeyProviding* keyProvider) noexcept {
  try {
    if (pcm16.size() + dictationWavHeaderBytes > static_cast<std::size_t>(maximumWavBytes)) return Outcome::failed;
    SecureLocalFile::prepareOwnerOnlyDirectory(DictationRecoveryDirectory::url());
    const Bytes wav = dictationWav(pcm16);
    std::optional<crypto::SymmetricKey> key;
    if (keyProvider != nullptr) {
      // A key that cannot be loaded is caught here so that the audio is still written,
      // unencrypted. A failure while sealing or writing reaches the outer catch and gives failed
      // instead.
      try {
        key = emergencyAudioKey(*keyProvider);
      } catch (...) {
        key.reset();
      }
    }
    if (key) {
      const Bytes box = crypto::aesGcm::seal(*key, wav, asBytes(associatedData));
      // The limit grows by the sealing overhead, so a WAV of the maximum size still fits.
      SecureLocalFile::atomicWrite(box, url(), maximumWavBytes + static_cast<std::int64_t>(crypto::aesGcm::overhead));
      return Outcome::sealed;
    }
    SecureLocalFile::atomicWrite(wav, url(), maximumWavBytes);
    return Outcome::plain;
  } catch (...) {
    return Outcome::failed;
  }
}

Bytes EmergencyDictationAudio::openSealed(ByteView box, LocalStoreKeyProviding& keyProvider) {
  return crypto::aesGcm::open(emergencyAudioKey(keyProvider), box, asBytes(associatedData));
}

std::string EmergencyDictationAudio::statusSuffix(Outcome outcome) {
  switch (outcome) {
    case Outcome::sealed:
      return "；紧急音频：已加密保存在恢复目录";
    case Outcome::plain:
      return "；紧急音频：已保存在恢复目录（未加密）";
    case Outcome::failed:
      break;
  }
  return "；紧急落盘失败，请勿退出应用并联系维护者";
}

bool PreviousTurnEmergencyAudioDiscarder::discard(const std::filesystem::path& url) noexcept {
  if (!emergencyPathExists(url)) return true;
  DictationRecoveryDirectory::removeLeaf(url);
  // removeLeaf swallows its failures, so a second look decides whether the file is gone.
  return !emergencyPathExists(url);
}

}  // namespace roridud
