// Which loaded pattern a square candidate shows, in which orientation, how well.
#pragma once

#include <cstdint>

// Samples the frame inside contour points pointX/pointY[cornerIndex[0..3]]
// (observed pixels) and matches against the pattern table. Always returns 0.
int arPatternIdentify(const uint8_t* frame, const int32_t* pointX, const int32_t* pointY,
                      const int32_t cornerIndex[4], int* patternId, int* direction,
                      double* confidence);
