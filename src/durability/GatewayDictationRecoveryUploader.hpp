#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "durability/DictationRecoveryUploading.hpp"
#include "gateway/GatewayClient.hpp"

namespace roridud {

class HttpClient;

// Recovery uploads through the gateway client, with the configuration loaded at the time of each attempt.
// Threading: immutable; the configuration is read in `dictate`, on the main executor; see DictationRecoveryUploading.
class GatewayDictationRecoveryUploader final : public DictationRecoveryUploading {
 public:
  using ConfigurationSource = std::function<std::optional<GatewayClientConfig>()>;

  GatewayDictationRecoveryUploader(ConfigurationSource configuration, std::shared_ptr<HttpClient> session);

  [[nodiscard]] bool configured() const override;
  [[nodiscard]] UploadStart dictate(DictationRecoveryUpload upload) override;

 private:
  ConfigurationSource configuration_;
  std::shared_ptr<HttpClient> session_;
};

}  // namespace roridud
