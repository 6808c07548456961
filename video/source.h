// One open GStreamer source: building the pipeline from a configured
// description, waiting for its first frame, starting and stopping it, and
// pulling samples. One source is open at a time (module state).
//
// Contract:
//  - arVideoSourceOpen builds "<description> ! videoconvert [! videoflip ...]
//    ! videoconvert ! appsink (BGRx)", waits up to the source's timeout for a
//    first frame and reports its size. On failure it prints one line on
//    standard error naming the source and the reason, releases everything and
//    returns -1.
//  - arVideoSourcePull returns a new sample (caller owns a reference) or null.
//    It drains the pipeline's messages: errors are printed once and end the
//    source, end-of-stream restarts a looping file. It never hands out a
//    sample before arVideoSourcePlay(1).
//  - arVideoSourceClose is harmless when nothing is open.
#pragma once

#include <gst/gst.h>

#include "video/config.h"

// Initialises GStreamer once; 0 or -1 with a message.
int arVideoSourceInit();
int arVideoSourceOpen(const arVideoSourceConfig* source, int* width, int* height);
int arVideoSourcePlay(int play);
GstSample* arVideoSourcePull();
void arVideoSourceClose();
// 1 once the open source has ended for good (an error, or a file's end
// without looping); 0 while it runs or when none is open.
int arVideoSourceEnded();
// 1 when the open source is a clip read from a file that reached its end
// without looping: a normal end, not a loss.
int arVideoSourceFinished();
// Its configured name, or "" when none is open.
const char* arVideoSourceName();
// Why the source ended ("" while it runs).
const char* arVideoSourceEndReason();
// Non-zero: opening failures and the end of the source print nothing (the
// caller reports them: retries of a lost source).
void arVideoSourceQuiet(int quiet);
