// Square candidates: dark regions of marker size whose outer contour has four corners.
#pragma once

#include <cstdint>

// Stored contour points per candidate (a closed contour repeats its first point).
constexpr int AR_SQUARE_MAX_POINTS = 10000;
// Capacity of the candidate table.
constexpr int AR_SQUARE_MAX = 30;

struct arSquareCandidate {
    int32_t area;        // frame pixels
    double centre[2];    // frame pixel coordinates
    int32_t pointCount;  // including the final repeat of point 0
    int32_t pointX[AR_SQUARE_MAX_POINTS];
    int32_t pointY[AR_SQUARE_MAX_POINTS];
    int32_t cornerIndex[5];  // [0] = 0, [4] = pointCount - 1
};

#include "detect/label.h"

// Candidates of the most recent extraction and their number (read by the
// pattern writer to find a marker's contour again).
extern arSquareCandidate arSquareTable[AR_SQUARE_MAX];
extern int32_t arSquareCount;

// Turns the labelled regions of one table set into square candidates:
// area within [minArea, maxArea] frame pixels, box off the grid border, a
// contour with exactly four corners; near-duplicates dropped. Writes the
// number of candidates (0 .. AR_SQUARE_MAX) to *count and returns arSquareTable.
// looseFactor > 0: a contour that cornerFactor does not split into four sides
// is tried again with looseFactor (a square of four clear corners stays
// before such a one at the same place).
// In half mode the candidates come back scaled to frame pixels.
arSquareCandidate* arSquareExtract(const int16_t* labelImage, int labelCount,
                                   const int32_t* equivalence, const int32_t* areas,
                                   const double* centres, const arLabelBox* boxes, int maxArea,
                                   int minArea, double cornerFactor, int* count,
                                   double looseFactor = 0);
// The same over the 32-bit label image of a wide scan (arLabelWideImage).
arSquareCandidate* arSquareExtractWide(const int32_t* labelImage, int labelCount,
                                       const int32_t* equivalence, const int32_t* areas,
                                       const double* centres, const arLabelBox* boxes, int maxArea,
                                       int minArea, double cornerFactor, int* count,
                                       double looseFactor = 0);
// Area limits for the installed frame: frames larger than 640 x 480 scale
// both by their pixel count over 640 x 480, so that a marker close to an HD
// camera still fits; smaller frames keep them as given.
void arSquareAreaLimits(int* maxArea, int* minArea);
// Traces the outer contour of final label `label` clockwise on screen, starting
// at the point farthest from its first pixel. 0, or -1 (with a "??? n" message).
int arSquareTraceContour(const int16_t* labelImage, const int32_t* equivalence, int label,
                         const arLabelBox* box, arSquareCandidate* candidate);
int arSquareTraceContourWide(const int32_t* labelImage, const int32_t* equivalence, int label,
                             const arLabelBox* box, arSquareCandidate* candidate);
// Fills cornerIndex; -1 when the contour does not have exactly four corners.
int arSquareFindCorners(int area, arSquareCandidate* candidate, double cornerFactor);
// Collects, in contour order, the points of start..end farther than sqrt(limit)
// from their chord; at most 6 (found has room for 6). 0, or -1 when more are needed.
int arSquareSplitSide(const int32_t* pointX, const int32_t* pointY, int start, int end,
                      double limit, int found[6], int* foundCount);
