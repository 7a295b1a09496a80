// The clock on which a watched program tells its first paint: the same for Tamsel and the bare
// window it is measured against.
#pragma once

// On Linux, CLOCK_MONOTONIC in nanoseconds: it is system-wide, so the benchmark that starts the
// program subtracts its own reading from just before the start, and loading and linking count.
// On Windows, the nanoseconds since this process was created, as the system recorded it: under
// Wine no clock is shared with the Linux side that starts the program.
long long FirstPaintClockNs();

// The processor time this process has used so far, in nanoseconds, user and system together: a
// figure that other work on the machine barely changes.
long long ProcessCpuNs();
