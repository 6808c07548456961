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
                             int* patternId, int* direction, double* confidence, double* runnerUp);

// The matched score: the interior is sampled with averaging as wide as a
// cell is in pixels, the light across the marker is levelled from its black
// border and white margin, and the picture is compared with every pattern
// blurred as much as the marker appears to be.
typedef struct arPatternMatchScores {
    int patternId;  // best pattern, -1 when nothing was scored
    int direction;  // its turn
    double best;    // its score, -1..1
    double turn;    // best score of the same pattern in another turn (-1: none)
    double other;   // best score of any other pattern (-1: none)
    double blur;    // blur, in cells, of the patterns that fitted best
    double
        patch;  // worst mismatch of the best fit within one patch of the picture (0 alike, 1 unrelated),
                // the sensor's noise taken out
    double noise;    // sensor noise of one element of the picture (mean removed, unit norm)
    double clipped;  // share of the white margin read at the sensor's top (over-exposed)
    double colour;   // correlation of the picture's colours with the best fit's (0 when not asked)
} arPatternMatchScores;

// 0, or -1 (scores cleared) for null arguments, corners that cannot be
// mapped, a picture without contrast or an empty table.
int arPatternScoreMatched(const uint8_t* frame, const double distortion[4],
                          const double corners[4][2], arPatternMatchScores* scores);

// Identifies with the matched score: the best pattern and turn when its score
// reaches accept (raised towards 1 when only strongly blurred patterns fit), and the distance (1 - score) of every other pattern is at
// least otherLead times its own, and of its own other turns at least turnLead
// times, and no patch of the picture is fitted badly (patch at most 0.4, or
// 0.75 for a fit of 0.9 or better on an over-exposed margin).
// Otherwise id -1, direction -1. confidence receives the best score.
// Always returns 0.
int arPatternIdentifyMatched(const uint8_t* frame, const double distortion[4],
                             const double corners[4][2], double accept, double otherLead,
                             double turnLead, int* patternId, int* direction, double* confidence);
// The same, and the whole view's scores into whole (patternId -1 when
// nothing was scored) when whole is not null.
int arPatternIdentifyMatchedScored(const uint8_t* frame, const double distortion[4],
                                   const double corners[4][2], double accept, double otherLead,
                                   double turnLead, int* patternId, int* direction,
                                   double* confidence, arPatternMatchScores* whole);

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

#ifdef __cplusplus
extern "C" {
#endif

// The matched score's patch check for another fit: picture and fit are
// 16 x 16 x channels, each mean removed and of unit norm, score their
// correlation, noiseVar the variance of one element's noise. The worst share
// of a 6 x 6 patch's detail the fit leaves unexplained.
double arPatternPatchMismatch(const float* picture, const float* fit, int channels, double score,
                              double noiseVar);

#ifdef __cplusplus
}
#endif
