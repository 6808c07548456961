// Square candidates to markers: edge lines fitted in ideal coordinates by
// principal component analysis, corners at their intersections, pattern id,
// direction and confidence from pattern identification.
//
// Candidates whose lines cannot be fitted are dropped silently. The marker
// tables are module tables of AR_MARKER_MAX entries, valid until the next
// description into the same table.
#pragma once

#include <cstdint>

#include "detect/marker.h"
#include "detect/square.h"

// count: candidates on entry, markers on return. Uses the current camera's
// distortion and writes the single-camera (and first pair camera) table.
arMarker* arMarkerDescribe(const uint8_t* frame, const arSquareCandidate* candidates, int* count);
// camera non-zero: first camera of the pair (same table as arMarkerDescribe);
// 0: second camera, its own table.
arMarker* arMarkerPairDescribe(const uint8_t* frame, const arSquareCandidate* candidates,
                               int* count, int camera);

// Line i runs along the contour from cornerIndex[i] to cornerIndex[i + 1];
// corner i is the intersection of lines (i + 3) % 4 and i. 0, or -1 when a
// side has fewer than 2 points after trimming or neighbouring lines are parallel.
// pointCount is not needed (cornerIndex bounds every side) and is ignored.
int arMarkerFitLines(const int32_t* pointX, const int32_t* pointY, int pointCount,
                     const int32_t cornerIndex[5], double lines[4][3], double corners[4][2]);
int arMarkerPairFitLines(const int32_t* pointX, const int32_t* pointY, int pointCount,
                         const int32_t cornerIndex[5], double lines[4][3], double corners[4][2],
                         int camera);
// The fit with explicit distortion factors.
int arMarkerFitLinesWith(const double distortion[4], const int32_t* pointX,
                         const int32_t* pointY, const int32_t cornerIndex[5], double lines[4][3],
                         double corners[4][2]);
