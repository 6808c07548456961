#include "pattern/write.h"

#include <cstdio>

#include "detect/describe.h"
#include "detect/square.h"
#include "pattern/identify.h"
#include "pattern/table.h"

namespace {

// The candidate of a marker of the last detection: told by detection for an
// entry of its own table; a copy is found by its exact area and centre.
const arSquareCandidate* candidateOf(const arMarker* marker)
{
    const int count =
        arSquareCount < 0 ? 0 : (arSquareCount > AR_SQUARE_MAX ? AR_SQUARE_MAX : arSquareCount);
    const int told = arMarkerCandidateIndex(marker, arSquareTable);
    if (told >= 0) return told < count ? &arSquareTable[told] : nullptr;
    for (int i = 0; i < count; i++) {
        const arSquareCandidate& c = arSquareTable[i];
        if (c.area == marker->area && c.centre[0] == marker->centre[0] &&
            c.centre[1] == marker->centre[1])
            return &c;
    }
    return nullptr;
}

}  // namespace

int arPatternWrite(const uint8_t* frame, const arMarker* marker, const char* path)
{
    const arSquareCandidate* candidate = candidateOf(marker);
    if (candidate == nullptr) return -1;

    uint8_t pictures[4][AR_PATTERN_COLOUR_SIZE];
    for (int j = 0; j < 4; j++) {
        const int32_t* v = candidate->cornerIndex;
        const int32_t corners[4] = {v[(j + 2) % 4], v[(j + 3) % 4], v[j], v[(j + 1) % 4]};
        // A picture that could not be sampled would record a pattern nobody shows.
        if (arPatternSample(frame, candidate->pointX, candidate->pointY, corners, pictures[j]) < 0)
            return -1;
    }

    FILE* file = fopen(path, "w");
    if (file == nullptr) return -1;
    for (int j = 0; j < 4; j++) {
        for (int c = 0; c < 3; c++) {
            for (int row = 0; row < AR_PATTERN_SIDE; row++) {
                for (int col = 0; col < AR_PATTERN_SIDE; col++)
                    fprintf(file, "%4d", pictures[j][(row * AR_PATTERN_SIDE + col) * 3 + c]);
                fprintf(file, "\n");
            }
        }
        fprintf(file, "\n");
    }
    // A failed flush (full disk) must not pass for a written pattern.
    const bool failed = ferror(file) != 0;
    if (fclose(file) != 0 || failed) {
        remove(path);
        return -1;
    }
    return 0;
}
