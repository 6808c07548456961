// Frame hand-out: turns a BGRx sample into the packed frame the viewer reads
// and keeps it valid until it is handed back. One frame is held at a time.
//
// Contract:
//  - arVideoFrameHold takes ownership of sample. When its size is
//    width x height it returns a pointer to packed BGRx rows (the buffer's own
//    memory when rows are already packed, else a row-by-row copy) that stays
//    valid and unchanged until arVideoFrameRelease. A sample of another size or
//    format is released at once, reported once on standard error per distinct
//    size, and null is returned. Null also when a frame is already held.
//  - arVideoFrameRelease hands the frame back: 0, or -1 when none was held.
//  - arVideoFrameReset releases everything, including the copy buffer.
#pragma once

#include <gst/gst.h>

#include <cstdint>

uint8_t* arVideoFrameHold(GstSample* sample, int width, int height);
int arVideoFrameRelease();
int arVideoFrameHeld();
void arVideoFrameReset();
