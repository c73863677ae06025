#include "durability/GatewayDictationRecoveryUploader.hpp"

#include <utility>

#include "gateway/GatewayError.hpp"

namespace roridud {
namespace {

Task<TurnFinalResult> uploadRecoverySegment(GatewayClient client, DictationRecoveryUpload upload) {
  co_return co_await client.dictate(std::move(upload.wav), std::move(upload.filename), "audio/wav",
                                    std::move(upload.appName), upload.turn, std::move(upload.dictionary),
                                    std::move(upload.contextTail));
}

Task<TurnFinalResult> refuseRecoveryUploadWithoutConfiguration() {
  throw GatewayError(GatewayErrorCode::badURL);
  co_return TurnFinalResult{};
}

}  // namespace

GatewayDictationRecoveryUploader::GatewayDictationRecoveryUploader(ConfigurationSource configuration,
                                                                   std::shared_ptr<HttpClient> session)
    : configuration_(std::move(configuration)), session_(std::move(session)) {}

bool GatewayDictationRecoveryUploader::configured() const { return configuration_ && configuration_().has_value(); }

Task<TurnFinalResult> GatewayDictationRecoveryUploader::dictate(DictationRecoveryUpload upload) {
  auto configuration = configuration_ ? configuration_() : std::nullopt;
  if (!configuration) {
    // The configuration went away between the check and the upload.
    return refuseRecoveryUploadWithoutConfiguration();
  }
  return uploadRecoverySegment(GatewayClient(std::move(*configuration), session_), std::move(upload));
}

}  // namespace roridud
