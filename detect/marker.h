// A detected marker: the record every detection driver hands out.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A detected marker; coordinates are frame pixels (see the main page).
typedef struct arMarker {
    int32_t area;          // pixel count of the border region, frame pixels
    int32_t patternId;     // pattern slot, or -1 when unidentified
    int32_t direction;     // 0..3, relative to the order of corners
    double confidence;     // match score
    double centre[2];      // observed frame coordinates
    double lines[4][3];    // a*x + b*y + c = 0, ideal coordinates, unit normals
    double corners[4][2];  // ideal coordinates; corner i = lines (i+3)%4 and i
} arMarker;

// A marker kept by the frame-to-frame history.
typedef struct arMarkerHistoryEntry {
    arMarker marker;
    int32_t age;  // detection calls since last stored (1 when stored)
} arMarkerHistoryEntry;

// Capacity of the marker and history tables.
#define AR_MARKER_MAX 30

#ifdef __cplusplus
}
#endif
