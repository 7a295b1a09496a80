// The clock of first paints, per system: see first_paint.h.
#include "first_paint.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>

#include <chrono>
#endif

#ifdef _WIN32

namespace {

// FILETIME holds a count of 100 ns intervals split into two 32-bit halves; shifting the high half
// up 32 bits and or-ing in the low one rebuilds the whole count.
long long Ticks100Ns(const FILETIME &time) {
    return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime);
}

} // namespace

long long ProcessCpuNs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    // Kernel and user times are both 100 ns counts, so their sum times 100 gives nanoseconds:
    // 25,000 ticks is 2.5 ms.
    return (Ticks100Ns(kernel) + Ticks100Ns(user)) * 100;
}

long long FirstPaintClockNs() {
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    GetSystemTimePreciseAsFileTime(&now);
    // Creation time and now share one epoch, so their difference is the process's age with no
    // reading from any other process.
    return (Ticks100Ns(now) - Ticks100Ns(created)) * 100;
}

#else

long long ProcessCpuNs() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return used.tv_sec * 1000000000LL + used.tv_nsec;
}

// The value means nothing alone: the starting parent takes the same steady clock just before the
// start and subtracts it.
long long FirstPaintClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#endif
