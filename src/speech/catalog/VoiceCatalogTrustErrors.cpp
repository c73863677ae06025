/*
 * Gives each catalog error enum one fixed sentence; the parameters are unnamed, so the text cannot
 * vary by case.
 */
#include "speech/catalog/VoiceCatalogRuntimeTrustError.hpp"
#include "speech/catalog/VoiceCatalogTrustError.hpp"

namespace roridud {

std::string_view describe(VoiceCatalogTrustError) { return "The signed voice catalog was refused."; }

std::string_view describe(VoiceCatalogRuntimeTrustError) {
  return "The voice catalog's trust configuration was refused.";
}

}  // namespace roridud
