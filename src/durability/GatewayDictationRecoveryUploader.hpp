#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "durability/DictationRecoveryUploading.hpp"
#include "gateway/GatewayClient.hpp"

namespace roridud {

class HttpClient;

// Recovery uploads through the gateway client, with the configuration loaded at the time of each attempt.
// Threading: immutable; see DictationRecoveryUploading.
class GatewayDictationRecoveryUploader final : public DictationRecoveryUploading {
 public:
  using ConfigurationSource = std::function<std::optional<GatewayClientConfig>()>;

  GatewayDictationRecoveryUploader(ConfigurationSource configuration, std::shared_ptr<HttpClient> session);

  [[nodiscard]] bool configured() const override;
  [[nodiscard]] Task<TurnFinalResult> dictate(DictationRecoveryUpload upload) override;

 private:
  ConfigurationSource configuration_;
  std::shared_ptr<HttpClient> session_;
};

}  // namespace roridud
