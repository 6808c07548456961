// Stopwatch (time of day, millisecond resolution) and millisecond sleep.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void arTimerReset();
double arTimerElapsed();    // seconds since the last reset
void arTimerSleep(int milliseconds);

#ifdef __cplusplus
}
#endif
