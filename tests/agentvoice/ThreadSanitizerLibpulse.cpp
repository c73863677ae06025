// The null-sink test runs libpulse: its internal recycling is not ours to report.
#include "support/ThreadSanitizerLibpulseSuppressions.hpp"
