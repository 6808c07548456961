// Identification for the precise mode: the picture is sampled between pixels
// from a marker's sub-pixel corners, and a match is taken only when it is both
// strong and clearly ahead of every other pattern and turn, so a marker that
// was never loaded is left unidentified rather than taken for a loaded one.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Samples the interior of the marker with corners (ideal coordinates, corner
// order as detected) into picture (768 bytes, the layout of pattern/identify.h).
// 0, or -1 for null arguments or corners that cannot be mapped.
int arPatternSamplePrecise(const uint8_t* frame, const double distortion[4],
                           const double corners[4][2], uint8_t picture[768]);

// Scores picture against every active pattern in all four turns with the
// matching mode in force. best: the highest score and its pattern and turn;
// runnerUp: the highest score of any other pattern or turn (-1 when there
// is none). -1 when nothing can be scored (no contrast, empty table).
int arPatternScore(const uint8_t picture[768], int* patternId, int* direction, double* best,
                   double* runnerUp);

// Identifies the marker: the best pattern and turn when its score reaches
// accept and leads the runner-up by at least margin; otherwise id -1,
// direction -1. confidence receives the best score in either case, runnerUp
// (may be null) the next one. Always returns 0.
int arPatternIdentifyPrecise(const uint8_t* frame, const double distortion[4],
                             const double corners[4][2], double accept, double margin,
                             int* patternId, int* direction, double* confidence,
                             double* runnerUp);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Scores picture against one pattern at one turn (direction as in
// arPatternScore), for a marker whose identity is already known. score:
// that score; other: the highest score of any other pattern or turn (-1 when
// there is none). -1 when the slot is not an active pattern, the direction is
// outside 0..3 or the picture has no contrast.
int arPatternScoreAs(const uint8_t picture[768], int patternId, int direction, double* score,
                     double* other);

#ifdef __cplusplus
}
#endif
