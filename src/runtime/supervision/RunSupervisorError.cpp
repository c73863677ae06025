/*
 * Turns the kind of a supervisor error into one fixed English sentence, which what() then hands
 * out as a C string without allocating. The binding that a lane error may carry plays no part in
 * the choice.
 */
#include "runtime/supervision/RunSupervisorError.hpp"

namespace roridud {

// Each sentence is a literal, so data() is terminated as what() needs.
std::string_view RunSupervisorError::description() const noexcept {
  switch (kind_) {
    case Case::bindingQueueFull:
      return "The exact session queue reached its safe high-water mark.";
    case Case::bindingLaneFrozen:
      return "The exact session lane is frozen because a prior provider outcome is uncertain.";
    case Case::runNotFound:
      return "The exact run does not exist.";
    case Case::runNotActive:
      return "The exact run is not active.";
    case Case::steerUnsupported:
      return "This provider session does not support steering.";
    case Case::interactionUnsupported:
      return "This exact provider session does not support the requested interaction.";
    case Case::interactionIdentityMismatch:
      return "The pending interaction did not match the exact active provider run.";
    case Case::acknowledgementMismatch:
      return "The provider acknowledgement did not match the exact run operation.";
    case Case::acknowledgementTimeout:
      return "The provider did not acknowledge the exact operation before the safety deadline.";
    case Case::globalRunCapacityExceeded:
      return "The runtime reached its safe global run high-water mark.";
  }
  // Every enumerator returns inside the switch, so only a value outside the enumeration gets here.
  // The switch has no default label, which lets a compiler that warns about unhandled enumerators
  // point out a newly added case.
  return "The exact run does not exist.";
}

}  // namespace roridud
