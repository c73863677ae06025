// The in-process roads run libpulse: its internal recycling is not ours to report.
#include "support/ThreadSanitizerLibpulseSuppressions.hpp"
