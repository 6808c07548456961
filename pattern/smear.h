// Identification of a marker smeared by fast motion, for the precise mode.
//
// During the exposure the marker moves: the sides across the motion become
// wide ramps, the sides along it stay sharp. The contour's threshold falls
// anywhere on such a ramp, so the fitted corners are off by pixels, and the
// even blurs of the matched score fit the picture poorly. Here the ramps are
// measured on the border and margin, the sides placed at their middle, and
// the picture compared with every pattern smeared along the same motion in
// pattern space, under the matched score's acceptance rules.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct arSmearMatch {
    int patternId;    // identified pattern, -1 when none
    int direction;    // its turn, -1 when none
    double best;      // score of the best pattern and turn (-1: nothing scored)
    double turn;      // best score of the same pattern in another turn
    double other;     // best score of any other pattern
    double patch;     // worst patch mismatch of the best fit
    double smear[2];  // the motion in pattern units (X, Y) the best fit used; 0 0: no smear seen
    double corners[4][2];  // corners at the middle of the ramps (ideal coordinates)
    double lines[4][3];  // the sides through them, a x + b y + c = 0, side k from corner k to k + 1
} arSmearMatch;

// Measures the smear on the marker with corners (ideal coordinates, order as
// detected). When it is at least a few pixels long, places the sides anew and
// identifies: the pattern and turn when the score reaches accept raised as
// for a strongly blurred match, every other pattern is at least otherLead
// times as far (distance 1 - score) and the pattern's other turns turnLead
// times, and no patch is fitted badly. Returns 1 when a smear was measured
// (out filled, patternId -1 when not identified), 0 when none was seen or
// nothing could be measured, -1 for null arguments.
int arPatternIdentifySmeared(const uint8_t* frame, const double distortion[4],
                             const double corners[4][2], double accept, double otherLead,
                             double turnLead, arSmearMatch* out);

// Measures the smear on the marker with corners (ideal coordinates) as the
// reader above does and, when the ramps across one pair of sides are a few
// pixels longer than across the other (a smear, not an even blur), places
// the sides at the middle of their ramps: the marker's sides in the middle of
// the exposure. Returns 1 with outCorners and outLines (side k from corner k
// to k + 1) filled, 0 when no such smear was measured, -1 for null arguments.
int arPatternPlaceSmeared(const uint8_t* frame, const double distortion[4],
                          const double corners[4][2], double outCorners[4][2],
                          double outLines[4][3]);

#ifdef __cplusplus
}
#endif
