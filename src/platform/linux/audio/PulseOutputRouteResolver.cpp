/*
 * Asks the server for its default sink, looks that sink up and digests its name into a route
 * identity. The connection is kept between calls and replaced by `reuseOrConnect` when needed;
 * every failure on the way yields no route.
 */
#include "platform/linux/audio/PulseOutputRouteResolver.hpp"

#include <chrono>

#include "platform/linux/audio/PulseConnection.hpp"

namespace roridud {

namespace {

constexpr std::chrono::seconds kPulseRouteResolverBound{2};

}  // namespace

PulseOutputRouteResolver::PulseOutputRouteResolver(std::optional<std::string> server) : server_(std::move(server)) {}

PulseOutputRouteResolver::~PulseOutputRouteResolver() = default;

AudioOutputRouteResolution PulseOutputRouteResolver::resolve() {
  std::lock_guard guard(mutex_);
  if (!PulseConnection::reuseOrConnect(connection_, "roridud-output-route", server_, kPulseRouteResolverBound,
                                       nullptr)) {
    return std::nullopt;
  }
  PulseConnection::Lock lock(*connection_);
  const auto defaults = connection_->serverDefaultsLocked(kPulseRouteResolverBound);
  if (!defaults || !defaults->sink) return std::nullopt;
  const auto sink = connection_->sinkInfoLocked(*defaults->sink, kPulseRouteResolverBound);
  // A default can name a sink the server no longer knows; one with zero channels cannot play
  // anything.
  if (!sink || sink->channels == 0) return std::nullopt;
  return AudioOutputRouteIdentity::digesting(sink->name);
}

}  // namespace roridud
