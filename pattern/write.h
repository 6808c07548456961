// Records a new pattern file from a marker of the most recent detection.
//
// The marker's candidate is the one detection made it from when the marker is
// an entry of detection's own table; a copy is found in the candidate table
// of the most recent extraction by exact area and centre. Its interior is
// sampled in all four
// orientations and written as a file arPatternLoad reads back (16 values of
// "%4d" per line, 48 lines and one empty line per orientation, 196 lines).
// Run it on the frame the detection ran on, before the next detection.
#pragma once

#include <stdint.h>

#include "../detect/marker.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0, or -1 (nothing written) when no candidate has the marker's area and
// centre, when the interior cannot be sampled, or when the file cannot be created.
int arPatternWrite(const uint8_t* frame, const arMarker* marker, const char* path);

#ifdef __cplusplus
}
#endif
