// Pattern statistics behind ar-marker's warnings.
#include "tools/ar-marker/marker_check.h"

#include <cmath>
#include <cstdio>

#include "pattern/check.h"

namespace {

// Correlation over all 768 values, with one mean for the three channels together. Subtracting the
// mean and dividing by the spreads makes it independent of overall brightness and contrast: a
// pattern and a paler copy of it still give about 1, a pattern and its negative about -1.
double correlation(const uint8_t* a, const uint8_t* b)
{
    double meanA = 0.0, meanB = 0.0;
    for (int e = 0; e < 768; e++) {
        meanA += a[e] / 768.0;
        meanB += b[e] / 768.0;
    }
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int e = 0; e < 768; e++) {
        ab += (a[e] - meanA) * (b[e] - meanB);
        aa += (a[e] - meanA) * (a[e] - meanA);
        bb += (b[e] - meanB) * (b[e] - meanB);
    }
    // A flat pattern resembles nothing and everything; call it no likeness.
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace

double arMarkerPatternSimilarity(const uint8_t a[4][768], const uint8_t b[4][768], int* turn)
{
    // Below any possible correlation, so orientation 0 is accepted first and *turn is set. A later
    // orientation must be strictly better, so a tie keeps the lower index.
    double best = -2.0;
    for (int j = 0; j < 4; j++) {
        const double c = correlation(a[0], b[j]);
        if (c > best) {
            best = c;
            if (turn != nullptr) *turn = j;
        }
    }
    return best;
}

int arMarkerPatternRead(const char* path, uint8_t pattern[4][768], std::string* why)
{
    char reason[256];
    if (arPatternFileRead(path, pattern, reason, sizeof reason) == 0) return 0;
    *why = reason;
    return -1;
}

// The grey statistics need orientation 0 alone, since the others hold the same cells rearranged.
// The symmetry test then compares it with the three turned copies.
std::vector<std::string> arMarkerPictureWarnings(const uint8_t pattern[4][768])
{
    std::vector<std::string> warnings;
    // Contrast over the 16 x 16 cells the matcher compares, in grey.
    double sum = 0.0, squares = 0.0, low = 255.0, high = 0.0;
    for (int cell = 0; cell < 256; cell++) {
        const double grey =
            (pattern[0][cell * 3] + pattern[0][cell * 3 + 1] + pattern[0][cell * 3 + 2]) / 3.0;
        sum += grey;
        squares += grey * grey;
        low = std::fmin(low, grey);
        high = std::fmax(high, grey);
    }
    // Standard deviation as mean square minus squared mean; fmax catches a rounding result below
    // zero. With half the cells at 100 and half at 140 it is sqrt(14800 - 14400) = 20.
    const double spread = std::sqrt(std::fmax(0.0, squares / 256 - (sum / 256) * (sum / 256)));
    // Return at once: a blank picture would also trip the contrast test, and its turned copies say
    // nothing useful.
    if (spread < 4.0) {
        warnings.push_back(
            "the picture is blank: every marker made from a blank picture looks alike");
        return warnings;
    }
    // Both tests are needed. One bright cell on an even ground gives a wide range but a small
    // spread, while cells at 100 and 140 reach a spread of 20 but a range of only 40.
    if (high - low < 80.0 || spread < 20.0) {
        char text[160];
        std::snprintf(
            text, sizeof text,
            "the picture is low in contrast (grey levels %.0f..%.0f): it is hard to tell from others "
            "in poor light",
            low, high);
        warnings.push_back(text);
    }
    for (int k = 1; k < 4; k++) {
        const double c = correlation(pattern[0], pattern[k]);
        if (c >= AR_MARKER_SYMMETRIC) {
            char text[160];
            std::snprintf(
                text, sizeof text,
                "the picture looks the same turned by %d degrees (similarity %.2f): the viewer cannot "
                "tell which way the marker faces",
                90 * k, c);
            warnings.push_back(text);
            // The smallest matching turn is enough. A picture that repeats every 90 degrees would
            // otherwise be reported three times.
            break;
        }
    }
    return warnings;
}
