#include "math/timer.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

// Time of day at the last reset; zero means "count from the epoch".
static int32_t resetSeconds = 0;
static int resetMilliseconds = 0;

static void timeOfDay(int32_t* seconds, int* milliseconds)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Low 32 bits of the seconds; differences stay right across a wrap.
    *seconds = static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec));
    *milliseconds = static_cast<int>(tv.tv_usec / 1000);
}

void arTimerReset() { timeOfDay(&resetSeconds, &resetMilliseconds); }

double arTimerElapsed()
{
    int32_t seconds;
    int milliseconds;
    timeOfDay(&seconds, &milliseconds);
    const int32_t wholeSeconds =
        static_cast<int32_t>(static_cast<uint32_t>(seconds) - static_cast<uint32_t>(resetSeconds));
    return wholeSeconds + (milliseconds - resetMilliseconds) / 1000.0;
}

void arTimerSleep(int milliseconds)
{
    if (milliseconds <= 0) return;
    struct timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}
