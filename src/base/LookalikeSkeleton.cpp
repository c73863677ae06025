/*
 * Takes text from UTF-8 to UTF-16, drops the default-ignorable code points, asks ICU for the
 * skeleton of what is left and converts that back to UTF-8. When a step cannot run, the form
 * before it is returned, so a caller gets text rather than an error.
 */
#include "base/LookalikeSkeleton.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <limits>

namespace roridud::text {

namespace {

// One checker for the process: ICU allows concurrent skeleton requests on one checker.
const USpoofChecker* lookalikeChecker() {
  // Opened at the first call and kept for good, a null included: a failed open is not tried again.
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    if (U_FAILURE(status)) {
      uspoof_close(made);
      return static_cast<USpoofChecker*>(nullptr);
    }
    return made;
  }();
  return checker;
}

}  // namespace

std::string lookalikeSkeleton(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::string(text);
  const icu::UnicodeString decoded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString visible;
  for (std::int32_t index = 0; index < decoded.length();) {
    const UChar32 c = decoded.char32At(index);
    index += U16_LENGTH(c);
    if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) visible.append(c);
  }
  icu::UnicodeString skeleton;
  UErrorCode status = U_ZERO_ERROR;
  if (const USpoofChecker* checker = lookalikeChecker()) {
    uspoof_getSkeletonUnicodeString(checker, 0, visible, skeleton, &status);
  }
  // Without a checker `status` is still U_ZERO_ERROR, so the missing checker needs its own test to
  // select `visible`.
  std::string out;
  (U_FAILURE(status) || lookalikeChecker() == nullptr ? visible : skeleton).toUTF8String(out);
  return out;
}

}  // namespace roridud::text
