#pragma once

#include <cstddef>
#include <cstdint>

// The abnormal-exit marker's writer side: plain functions over a marker file that is opened in advance, so
// that the fatal paths (a signal handler, the terminate handler) only write a preformatted line to a
// descriptor they already hold. Everything on the signal path is async-signal-safe.
namespace roridud {

enum VLCrashHarvestStatus : int {
  VLCrashHarvestStatusRejected = -1,  // refused or failed
  VLCrashHarvestStatusNone = 0,       // no marker file, or an empty one
  VLCrashHarvestStatusHarvested = 1,  // content was read and the marker emptied
};

// Reads the marker `name` in `directory` into `buffer` and empties it. On Harvested, `*length` holds the byte
// count. A marker larger than `capacity` is emptied unread and reported as Rejected.
VLCrashHarvestStatus VLCrashMarkerHarvestAt(int directory, const char* name, std::uint8_t* buffer,
                                            std::size_t capacity, std::size_t* length);

// Arms the fatal writers: adopts an empty owner-only marker or creates one; an unfit marker is first moved to
// `rejectedName` (never replacing a file of that name). True when armed.
bool VLCrashMarkerConfigureSignalWriter(int directory, const char* name, const char* rejectedName);

// "exception:" + the longest prefix of `name` made of [A-Za-z0-9._-] (at most 96) + LF, written and synced,
// unless another fatal writer already claimed the marker.
bool VLCrashMarkerWriteConfiguredException(const char* name);

// Installs the marker's handler for SIGABRT, SIGSEGV, SIGBUS, SIGILL and SIGTRAP; each writes
// "signal:NNN\n" once, then hands the signal to the handler that was installed before (a sanitizer's report) and
// lets it kill the process with its default action.
void VLCrashMarkerInstallSignalHandlers();

}  // namespace roridud
