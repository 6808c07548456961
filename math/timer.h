// Stopwatch (time of day, millisecond resolution) and millisecond sleep.
#pragma once

void arTimerReset();
double arTimerElapsed();    // seconds since the last reset
void arTimerSleep(int milliseconds);
