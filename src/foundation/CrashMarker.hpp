#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// The abnormal-exit marker, once per process: reports why the previous run died, then arms the fatal
// writers (signal handlers and the terminate handler) for this one.
// Threading: main thread, during launch; the writers it arms are async-signal-safe.
class CrashMarker {
 public:
  CrashMarker() = delete;

  // The previous run's reason or nothing. A second call in the same process does nothing and returns
  // nothing. Called on the main thread during launch.
  [[nodiscard]] static std::optional<std::string> installAndHarvest();

  // The marker's name for an exception type: the demangled C++ name with "::" written as ".". The writer
  // keeps only its longest prefix of [A-Za-z0-9._-].
  [[nodiscard]] static std::string exceptionMarkerName(std::string_view demangledTypeName);
};

}  // namespace roridud
