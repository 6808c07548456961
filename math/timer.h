// Stopwatch (time of day, millisecond resolution) and millisecond sleep.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts the stopwatch.
void arTimerReset();
double arTimerElapsed();  // seconds since the last reset
// Sleeps the calling thread for milliseconds.
void arTimerSleep(int milliseconds);

#ifdef __cplusplus
}
#endif
