// A square candidate's edge lines, fitted in ideal coordinates by principal
// component analysis of the contour between its corners, and the corners at
// their intersections.
#pragma once

#include <cstdint>

#include "detect/square.h"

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
int arMarkerFitLinesWith(const double distortion[4], const int32_t* pointX, const int32_t* pointY,
                         const int32_t cornerIndex[5], double lines[4][3], double corners[4][2]);
