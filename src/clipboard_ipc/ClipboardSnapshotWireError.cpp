/*
 * Maps each wire error to a fixed sentence that carries no detail of the frame.
 */
#include "clipboard_ipc/ClipboardSnapshotWireError.hpp"

namespace roridud {

std::string_view describe(ClipboardSnapshotWireError error) {
  switch (error) {
    case ClipboardSnapshotWireError::frameTooLarge:
      return "The clipboard snapshot frame is too short or too long.";
    case ClipboardSnapshotWireError::malformed:
      return "The clipboard snapshot frame is malformed.";
    case ClipboardSnapshotWireError::unsupportedVersion:
      return "The clipboard snapshot frame has an unsupported version.";
    case ClipboardSnapshotWireError::boundsExceeded:
      return "The clipboard snapshot exceeds its bounds.";
  }
  // Reached only by a value outside the four enumerators; without a `default`, compilers can warn
  // about an unhandled new case.
  return "The clipboard snapshot frame is invalid.";
}

}  // namespace roridud
