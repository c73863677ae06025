#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/async/CancellationToken.hpp"
#include "durability/DictationRecoveryUploading.hpp"
#include "gateway/GatewayClient.hpp"

namespace roridud {

class HttpClient;

// Recovery uploads through the gateway client, with the configuration loaded at the time of each attempt.
// Threading: the configuration is read in `dictate`, on the main executor; see DictationRecoveryUploading. `cancel`
// may be called from any thread.
class GatewayDictationRecoveryUploader final : public DictationRecoveryUploading {
 public:
  using ConfigurationSource = std::function<std::optional<GatewayClientConfig>()>;

  GatewayDictationRecoveryUploader(ConfigurationSource configuration, std::shared_ptr<HttpClient> session);

  [[nodiscard]] bool configured() const override;
  [[nodiscard]] UploadStart dictate(DictationRecoveryUpload upload) override;
  // Ends every upload under way and every later one at once, failing it as cancelled: the quit's, so that an
  // upload waiting on the gateway comes back on the main loop while it still runs instead of being left
  // suspended, its segment's audio with it, when the loop stops.
  void cancel() { cancellation_.cancel(); }

 private:
  ConfigurationSource configuration_;
  std::shared_ptr<HttpClient> session_;
  CancellationSource cancellation_;
};

}  // namespace roridud
