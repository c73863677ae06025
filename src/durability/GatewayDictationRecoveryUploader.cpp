/*
 * Splits a recovery upload in two: `dictate` reads the configuration at once and returns a start
 * function, and the WAV is built when that function is called. With no configuration the start
 * function yields a failing task, so the caller meets both outcomes in the same place. Uploads
 * share one HTTP session and one cancellation source.
 */
#include "durability/GatewayDictationRecoveryUploader.hpp"

#include <utility>

#include "durability/DictationWavContainer.hpp"
#include "gateway/GatewayError.hpp"

namespace roridud {
namespace {

// The client builds the multipart body when called, so the WAV and the body are both made where this runs.
Task<TurnFinalResult> uploadRecoverySegment(const GatewayClient& client, DictationRecoveryUpload upload,
                                            CancellationToken cancellation) {
  return client.dictate(dictationWav(upload.pcm16.view()), std::move(upload.filename), "audio/wav",
                        std::move(upload.appName), upload.turn, std::move(upload.dictionary),
                        std::move(upload.contextTail), std::move(cancellation));
}

Task<TurnFinalResult> refuseRecoveryUploadWithoutConfiguration() {
  throw GatewayError(GatewayErrorCode::badURL);
  // Unreachable, but it makes this function a coroutine, so the error above ends up in the task
  // instead of leaving the call itself.
  co_return TurnFinalResult{};
}

}  // namespace

GatewayDictationRecoveryUploader::GatewayDictationRecoveryUploader(ConfigurationSource configuration,
                                                                   std::shared_ptr<HttpClient> session)
    : configuration_(std::move(configuration)), session_(std::move(session)) {}

bool GatewayDictationRecoveryUploader::configured() const { return configuration_ && configuration_().has_value(); }

DictationRecoveryUploading::UploadStart GatewayDictationRecoveryUploader::dictate(DictationRecoveryUpload upload) {
  auto configuration = configuration_ ? configuration_() : std::nullopt;
  if (!configuration) {
    // The configuration went away between the check and the upload.
    return [] { return refuseRecoveryUploadWithoutConfiguration(); };
  }
  // Good for one call: the captured upload is moved out, so a second call would send empty audio.
  return [client = GatewayClient(std::move(*configuration), session_), upload = std::move(upload),
          cancellation = cancellation_.token()]() mutable {
    return uploadRecoverySegment(client, std::move(upload), std::move(cancellation));
  };
}

}  // namespace roridud
