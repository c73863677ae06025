#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioOutputRouteResolving.hpp"

namespace roridud {

class PulseConnection;

// The default output route from the PulseAudio server: its default sink, usable when the server knows it and it
// has output channels; its identity is the digest of the sink's name (the server's stable unique identifier of
// the device). A server that cannot be reached resolves nothing; the next resolution connects again.
// Threading: `mutex_` guards the connection; resolve runs on the route monitor's resolution queue.
class PulseOutputRouteResolver final : public AudioOutputRouteResolving {
 public:
  // `server` absent: the environment's server.
  explicit PulseOutputRouteResolver(std::optional<std::string> server = std::nullopt);
  ~PulseOutputRouteResolver() override;

  AudioOutputRouteResolution resolve() override;

 private:
  const std::optional<std::string> server_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace roridud
