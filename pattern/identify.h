// Which loaded pattern a square candidate shows, in which orientation, how well.
//
// The candidate's interior (the central half of the square spanned by four
// contour points, observed pixels, no distortion correction) is sampled through
// a projective mapping into a 16 x 16 x 3 picture, element (row*16+col)*3+channel,
// row 0 along the side corner 0 -> corner 1, column 0 along corner 0 -> corner 3.
// That picture is correlated with every active pattern of pattern/table.h.
#pragma once

#include <cstdint>

#include "base/in_force.h"

// arPatternMatchMode and arPatternBasisMode: base/in_force.h.

// Samples the frame inside contour points pointX/pointY[cornerIndex[0..3]]
// (observed pixels) and matches against the pattern table. Always returns 0.
// When the corners cannot be mapped (degenerate quadrilateral) the result is
// id -1, direction -1, confidence 0.0.
int arPatternIdentify(const uint8_t* frame, const int32_t* pointX, const int32_t* pointY,
                      const int32_t cornerIndex[4], int* patternId, int* direction,
                      double* confidence);

// Samples the interior spanned by contour points corner[0..3] into picture
// (768 bytes). 0, or -1 when the corners cannot be mapped (singular system or a
// zero denominator) or for a null frame; the picture is then incomplete. Only pixels inside the
// arFrameWidth x arFrameHeight frame are ever read.
int arPatternSample(const uint8_t* frame, const int32_t* pointX, const int32_t* pointY,
                    const int32_t corner[4], uint8_t picture[768]);

// Mapping m (m[2][2] = 1) taking pattern-square points to screen points:
// screen = ((m00 X + m01 Y + m02) / w, (m10 X + m11 Y + m12) / w), w = m20 X + m21 Y + 1.
// 0, or -1 when the 8 x 8 system is singular (m is then left unusable).
int arPatternMapping(const double patternPoints[4][2], const double screenPoints[4][2],
                     double m[3][3]);

// Correlates a sampled picture with the table. 0; -1 for a picture without
// contrast (id 0, direction 0, confidence -1.0). Nothing chosen: id -1,
// direction -1, confidence 0.0.
int arPatternMatch(const uint8_t picture[768], int* patternId, int* direction, double* confidence);

// Whether arPatternMatch's confidence for picture reaches level; stops at the
// first pattern and turn that does.
bool arPatternReaches(const uint8_t picture[768], double level);
