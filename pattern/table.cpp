/*
 * Keeps the table of loaded patterns in one global that the functions here change in place.
 * Loading parses a text file into an empty slot as inverted, mean-free colour and grey templates
 * with their norms, and marks the slot occupied only once the whole file has been read. Activating
 * and deactivating change just the slot state, while freeing empties the slot and rebuilds the
 * basis. Loading does not rebuild it, so a newly loaded pattern has no basis coefficients until
 * arPatternBasisUpdate runs.
 */
#include "pattern/table.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/message.h"
#include "math/input_file.h"
#include "math/matrix.h"
#include "math/pca.h"

// The count of -1 makes the first load clear the slot states. Until then they are zero, which is
// AR_PATTERN_EMPTY, so free and activate already refuse every id.
arPatternTableState arPatternTable = {-1, {}, {}, {}, {}, {}, 0, 0, {}, {}};

namespace {

// 3072 values fit in a few kilobytes; generous room for spacing and comments.
constexpr long long kPatternFileLimit = 1 << 20;
constexpr long long kValueLimit = 16777216;  // keeps squares of 768 values inside 64 bits

bool validId(int id) { return id >= 0 && id < AR_PATTERN_MAX; }

// Reads the next decimal integer, skipping white space first, the way a
// "%d" conversion does. Values beyond the limit are refused rather than let
// to overflow.
bool readValue(FILE* file, long long* value)
{
    int ch;
    do {
        ch = getc(file);
    } while (ch != EOF && isspace(ch));
    bool negative = false;
    if (ch == '+' || ch == '-') {
        negative = ch == '-';
        ch = getc(file);
    }
    if (ch == EOF || !isdigit(ch)) return false;
    long long v = 0;
    bool tooLarge = false;
    for (; ch != EOF && isdigit(ch); ch = getc(file)) {
        // Growth stops once the limit is passed, so v stays below 167,772,170 however many digits
        // follow; the remaining digits are still consumed.
        if (v <= kValueLimit) v = v * 10 + (ch - '0');
        if (v > kValueLimit) tooLarge = true;
    }
    // The character that ended the number goes back, because it may begin the next one: "12-5"
    // reads as 12, then -5.
    if (ch != EOF) ungetc(ch, file);
    *value = negative ? -v : v;
    return !tooLarge;
}

}  // namespace

// Parses straight into the chosen slot. A failed read can leave partial templates there, but the
// slot stays empty and the next load overwrites them.
int arPatternLoad(const char* path)
{
    arPatternTableState& t = arPatternTable;
    if (t.patternCount == -1) {
        for (int i = 0; i < AR_PATTERN_MAX; i++) t.slotState[i] = AR_PATTERN_EMPTY;
        t.patternCount = 0;
    }
    int slot = -1;
    for (int i = 0; i < AR_PATTERN_MAX; i++) {
        if (t.slotState[i] == AR_PATTERN_EMPTY) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        arErrorSet("pattern table full: %d patterns loaded", AR_PATTERN_MAX);
        return -1;
    }

    char why[128];
    FILE* file = arInputOpen(path, kPatternFileLimit, why, sizeof why);
    if (file == nullptr) {
        arMessagePost("\"%s\" not found!!\n", path);
        if (std::strncmp(why, "cannot open", 11) == 0)
            arErrorSet("pattern file not found");
        else
            arErrorSet("pattern file refused: %s", why);
        return -1;
    }
    for (int q = 0; q < 4; q++) {
        int32_t* colour = t.colourTemplate[slot][q];
        int32_t* grey = t.greyTemplate[slot][q];
        long long sum = 0;
        for (int c = 0; c < 3; c++) {
            for (int e = 0; e < AR_PATTERN_GREY_SIZE; e++) {
                long long v = 0;
                if (!readValue(file, &v)) {
                    arMessagePost("Pattern Data read error!!\n");
                    arErrorSet("pattern file short or malformed");
                    fclose(file);
                    return -1;
                }
                int32_t w = static_cast<int32_t>(255 - v);
                // The file stores one channel after another, the table interleaves them: cell 17
                // of channel 2 lands at 17 * 3 + 2 = 53.
                colour[e * 3 + c] = w;
                if (c == 0) {
                    grey[e] = w;
                } else {
                    grey[e] += w;
                    // Grey is complete only after the third channel: file values 10, 20 and 30
                    // give 245 + 235 + 225 = 705, stored as 235.
                    if (c == 2) grey[e] /= 3;
                }
                sum += w;
            }
        }
        int32_t mean = static_cast<int32_t>(sum / AR_PATTERN_COLOUR_SIZE);
        long long squares = 0;
        for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++) {
            colour[e] -= mean;
            squares += static_cast<long long>(colour[e]) * colour[e];
        }
        // A uniform picture has only zeros left after the mean is removed; the tiny norm keeps
        // later divisions defined and yields zeros.
        t.colourNorm[slot][q] = squares == 0 ? 1e-7 : std::sqrt(static_cast<double>(squares));
        squares = 0;
        for (int e = 0; e < AR_PATTERN_GREY_SIZE; e++) {
            // The colour mean serves here too, since each grey value averages the three channels
            // of its cell.
            grey[e] -= mean;
            squares += static_cast<long long>(grey[e]) * grey[e];
        }
        t.greyNorm[slot][q] = squares == 0 ? 1e-7 : std::sqrt(static_cast<double>(squares));
    }
    fclose(file);

    t.slotState[slot] = AR_PATTERN_ACTIVE;
    t.patternCount++;
    return slot;
}

int arPatternFree(int id)
{
    if (!validId(id) || arPatternTable.slotState[id] == AR_PATTERN_EMPTY) return -1;
    arPatternTable.slotState[id] = AR_PATTERN_EMPTY;
    arPatternTable.patternCount--;
    arPatternBasisUpdate();
    return 1;
}

int arPatternActivate(int id)
{
    if (!validId(id) || arPatternTable.slotState[id] == AR_PATTERN_EMPTY) return -1;
    // The basis covers inactive slots as well, so switching a pattern on or off needs no rebuild
    // and leaves patternCount alone.
    arPatternTable.slotState[id] = AR_PATTERN_ACTIVE;
    return 1;
}

int arPatternDeactivate(int id)
{
    if (!validId(id) || arPatternTable.slotState[id] == AR_PATTERN_EMPTY) return -1;
    arPatternTable.slotState[id] = AR_PATTERN_INACTIVE;
    return 1;
}

void arPatternBasisUpdate(void)
{
    arPatternTableState& t = arPatternTable;
    if (t.patternCount < 4) {
        t.basisReady = 0;
        return;
    }
    const int n = 4 * t.patternCount;
    const int m = n < AR_PATTERN_COLOUR_SIZE ? n : AR_PATTERN_COLOUR_SIZE;
    arMat* rows = arMatCreate(n, AR_PATTERN_COLOUR_SIZE);
    arMat* axes = arMatCreate(m, AR_PATTERN_COLOUR_SIZE);
    arVec* shares = arVecCreate(m);
    auto release = [&]() {
        if (rows) arMatDestroy(rows);
        if (axes) arMatDestroy(axes);
        if (shares) arVecDestroy(shares);
    };
    if (rows == nullptr || axes == nullptr || shares == nullptr) {
        release();
        t.basisReady = 0;
        return;
    }

    int r = 0;
    // Rows are packed without gaps, four per occupied slot, so patternCount must equal the number
    // of non-empty slots for the matrix to be filled exactly.
    for (int s = 0; s < AR_PATTERN_MAX && r < n; s++) {
        if (t.slotState[s] == AR_PATTERN_EMPTY) continue;
        for (int o = 0; o < 4; o++, r++) {
            for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++)
                AR_MAT(rows, r, e) = t.colourTemplate[s][o][e] / t.colourNorm[s][o];
        }
    }
    if (arMatPrincipalComponentsUncentred(rows, axes, shares) < 0) {
        release();
        t.basisReady = 0;
        return;
    }

    double running = 0.0;
    int j = 0;
    // Keeps the leading components until their shares total more than 0.9, or ten are taken:
    // shares 0.5, 0.3, 0.15 stop at j = 2 and keep three.
    for (; j < m; j++) {
        running += shares->data[j];
        if (running > 0.9 || j == AR_PATTERN_BASIS_MAX - 1) break;
    }
    if (j >= m) j = m - 1;
    t.basisCount = j + 1;
    for (int k = 0; k < t.basisCount; k++)
        for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++) t.basisVectors[k][e] = AR_MAT(axes, k, e);

    for (int s = 0; s < AR_PATTERN_MAX; s++) {
        if (t.slotState[s] == AR_PATTERN_EMPTY) continue;
        for (int o = 0; o < 4; o++) {
            for (int k = 0; k < t.basisCount; k++) {
                double dot = 0.0;
                for (int e = 0; e < AR_PATTERN_COLOUR_SIZE; e++)
                    dot += t.colourTemplate[s][o][e] * t.basisVectors[k][e];
                // Dividing by the norm gives the projection of the unit-length template, matching
                // the rows the components came from.
                t.basisCoefficients[s][o][k] = dot / t.colourNorm[s][o];
            }
        }
    }
    release();
    t.basisReady = 1;
}
