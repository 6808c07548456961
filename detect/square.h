// Square candidates: dark regions of marker size whose outer contour has four corners.
#pragma once

#include <cstdint>

// Stored contour points per candidate (a closed contour repeats its first point).
constexpr int AR_SQUARE_MAX_POINTS = 10000;
// Capacity of the candidate table.
constexpr int AR_SQUARE_MAX = 30;

struct arSquareCandidate {
    int32_t area;                        // frame pixels
    double centre[2];                    // frame pixel coordinates
    int32_t pointCount;                  // including the final repeat of point 0
    int32_t pointX[AR_SQUARE_MAX_POINTS];
    int32_t pointY[AR_SQUARE_MAX_POINTS];
    int32_t cornerIndex[5];              // [0] = 0, [4] = pointCount - 1
};
