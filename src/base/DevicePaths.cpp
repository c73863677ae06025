#include "base/DevicePaths.hpp"

#include "base/Regex.hpp"

namespace roridud::DevicePaths {

bool mentionedIn(std::string_view text) {
  static const Regex pattern(
      R"((file://|(?:^|[\s"'`=(:])/(users|volumes|private|var|tmp|home|root|mnt|media|run)/|[a-z]:\\))",
      RegexOptions{.caseInsensitive = true});
  return pattern.matches(text);
}

}  // namespace roridud::DevicePaths
