#include "platform/linux/audio/PulseInputDeviceIdentity.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/Sha256Hex.hpp"
#include "platform/linux/audio/PulseConnection.hpp"

namespace roridud {

namespace {

// A local server answers within milliseconds; the bound only keeps a hung server from holding the caller.
constexpr std::chrono::milliseconds kInputIdentityBound{250};

// Numbers the server hands out afresh on every start: not part of what the device is.
bool isPerRunProperty(const std::string& key) { return key == "object.id" || key == "object.serial"; }

}  // namespace

PulseInputDeviceIdentity::PulseInputDeviceIdentity(std::optional<std::string> server) : server_(std::move(server)) {}

PulseInputDeviceIdentity::~PulseInputDeviceIdentity() = default;

std::optional<std::string> PulseInputDeviceIdentity::currentUID() {
  std::lock_guard guard(mutex_);
  if (!PulseConnection::reuseOrConnect(connection_, "roridud-input-device", server_, kInputIdentityBound, nullptr)) {
    return std::nullopt;
  }
  PulseConnection::Lock lock(*connection_);
  const auto defaults = connection_->serverDefaultsLocked(kInputIdentityBound);
  if (!defaults || !defaults->source || defaults->source->empty()) return std::nullopt;
  const auto source = connection_->sourceInfoLocked(*defaults->source, kInputIdentityBound);
  if (!source || source->name.empty()) return std::nullopt;
  if (!source->card) return source->name;
  auto properties = connection_->cardPropertiesLocked(*source->card, kInputIdentityBound);
  if (!properties) return std::nullopt;
  std::erase_if(*properties, [](const auto& property) { return isPerRunProperty(property.first); });
  std::sort(properties->begin(), properties->end());
  std::string card;
  for (const auto& [key, value] : *properties) card += key + "=" + value + "\n";
  return source->name + "\x1f" + "card:" + crypto::sha256Hex(std::string_view(card));
}

}  // namespace roridud
