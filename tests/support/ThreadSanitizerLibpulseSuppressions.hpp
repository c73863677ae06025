#pragma once

// libpulse is not built with ThreadSanitizer: it recycles its memory between its main-loop threads and ours
// through lock-free lists whose atomics the sanitizer cannot see, so accesses inside the library (and to blocks it
// allocated) look like races. Reports whose stacks pass through the library are suppressed. The cost: a race
// between our own code and a callback that libpulse runs is suppressed too, so the adapters keep every such
// callback to state guarded by the main-loop lock (see PulseConnection), which this program exercises under the
// sanitizer's lock tracking.
//
// Included by exactly one source file of each test program that runs libpulse (it defines the hook).
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n";
}
