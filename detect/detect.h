// Detection drivers: frame -> labelled regions -> square candidates -> markers,
// with the frame-to-frame history. Frames are packed BGRx rows, top to bottom,
// arFrameWidth x arFrameHeight pixels.
#pragma once

#include <stdint.h>

#include "marker.h"
#include "../base/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

// All four set *count to 0 first and return 0, or -1 when labeling fails (more
// than 32,767 provisional labels on a frame of at most 640 x 480 pixels, no
// frame, no frame size installed, or a grid beyond 8192 x 8192); a failed call
// leaves the history alone. Larger frames take as many labels as they need,
// and their area limits grow with their pixel count (arSquareAreaLimits). On success
// *markers points into a module table valid until the next detection writing
// it. Tables hold at most AR_MARKER_MAX markers; held markers beyond that are
// not reported.
int arMarkerDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count);
int arMarkerDetectPlain(const uint8_t* frame, int threshold, arMarker** markers, int* count);
// camera: 1 for the first camera of a pair, 0 for the second.
int arMarkerPairDetect(const uint8_t* frame, int threshold, arMarker** markers, int* count,
                       int camera);
int arMarkerPairDetectPlain(const uint8_t* frame, int threshold, arMarker** markers, int* count,
                            int camera);

#ifdef __cplusplus
}
#endif
