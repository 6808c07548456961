// Comparing detection results with the ground truth of a rendered frame.
#include <cmath>

#include "synth/synth.h"

int arSynthTrueDirection(const double corners[4][2], const arSynthTruth* truth)
{
    int best = 0;
    double bestSum = HUGE_VAL;
    for (int d = 0; d < 4; d++) {
        double sum = 0;
        for (int k = 0; k < 4; k++) {
            const double* c = corners[(k + 4 - d) % 4];
            sum += std::hypot(c[0] - truth->ideal[k][0], c[1] - truth->ideal[k][1]);
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = d;
        }
    }
    return best;
}
