#include "foundation/CrashMarker.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "base/Regex.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Text.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/Uuid.hpp"
#include "crash_safety/CrashMarkerWriter.hpp"
#include "foundation/CrashMarkerStorage.hpp"
#include "foundation/Log.hpp"

namespace roridud {
namespace {

bool gInstalled = false;

// std::terminate with an exception in flight: mark it by type name, then end as terminate would (abort,
// whose signal then finds the marker already claimed).
[[noreturn]] void terminateWithMarker() {
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    const std::string name = CrashMarker::exceptionMarkerName(status == 0 && demangled ? demangled.get() : type->name());
    (void)VLCrashMarkerWriteConfiguredException(name.c_str());
  }
  std::abort();
}

// The grammar of a reason worth reporting; anything else in a marker is not trusted.
bool isAcceptedReason(std::string_view reason) {
  static const Regex exception("^exception:[A-Za-z0-9._-]{1,96}$");
  static const Regex signal("^signal:[0-9]{1,3}$");
  return exception.matches(reason) || signal.matches(reason);
}

}  // namespace

CrashMarkerStorage CrashMarkerStorage::application() {
  return {Log::directoryURL(), "last-abnormal-exit.marker", 256};
}

std::optional<std::string> CrashMarkerStorage::harvest() const noexcept {
  try {
    const UniqueDescriptor directory(
        SecureLocalFile::openDirectory(directoryURL, true, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    if (maximumBytes <= 0) return std::nullopt;
    std::string buffer(static_cast<std::size_t>(maximumBytes), '\0');
    std::size_t length = 0;
    const VLCrashHarvestStatus status =
        VLCrashMarkerHarvestAt(directory.get(), fileName.c_str(), reinterpret_cast<std::uint8_t*>(buffer.data()),
                               buffer.size(), &length);
    if (status != VLCrashHarvestStatusHarvested || length == 0 || length > buffer.size()) return std::nullopt;
    const std::string_view content(buffer.data(), length);
    if (!text::isValidUtf8(content)) return std::nullopt;
    const std::string_view reason = text::trimmed(content);
    if (!isAcceptedReason(reason)) return std::nullopt;
    return std::string(reason);
  } catch (...) {
    return std::nullopt;
  }
}

bool CrashMarkerStorage::configureFatalWriters() const noexcept {
  try {
    const UniqueDescriptor directory(
        SecureLocalFile::openDirectory(directoryURL, true, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    const std::string rejectedName = "rejected-crash-marker-" + Uuid::random().uuidString();
    return VLCrashMarkerConfigureSignalWriter(directory.get(), fileName.c_str(), rejectedName.c_str());
  } catch (...) {
    return false;
  }
}

std::optional<std::string> CrashMarker::installAndHarvest() {
  if (gInstalled) return std::nullopt;
  gInstalled = true;
  const CrashMarkerStorage storage = CrashMarkerStorage::application();
  std::optional<std::string> reason = storage.harvest();
  if (storage.configureFatalWriters()) {
    std::set_terminate(terminateWithMarker);
    VLCrashMarkerInstallSignalHandlers();
  }
  return reason;
}

std::string CrashMarker::exceptionMarkerName(std::string_view demangledTypeName) {
  std::string name;
  name.reserve(demangledTypeName.size());
  for (std::size_t i = 0; i < demangledTypeName.size(); ++i) {
    if (demangledTypeName.compare(i, 2, "::") == 0) {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(demangledTypeName[i]);
    }
  }
  return name;
}

}  // namespace roridud
