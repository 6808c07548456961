// The table of loaded patterns, the pattern file reader, and the optional
// principal-component basis used by basis matching.
//
// A pattern file holds 3072 decimal integers (intensities 0..255): orientation
// 0..3, then channel 0..2 (blue, green, red), then rows 0..15, then columns
// 0..15. The table keeps each orientation inverted (255 - value) with the mean
// of its 768 colour values removed, plus a grey version and both norms.
// Only this module writes the table; matching reads it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AR_PATTERN_MAX 50           // slots, ids 0..49
#define AR_PATTERN_SIDE 16          // cells per side of a sampled picture
#define AR_PATTERN_COLOUR_SIZE 768  // 16 x 16 x 3, element (row*16+col)*3+channel
#define AR_PATTERN_GREY_SIZE 256    // 16 x 16, element row*16+col
// Most principal components the basis keeps.
#define AR_PATTERN_BASIS_MAX 10

// Slot states.
#define AR_PATTERN_EMPTY 0
#define AR_PATTERN_ACTIVE 1
#define AR_PATTERN_INACTIVE 2

// The loaded patterns, as matching reads them.
typedef struct arPatternTableState {
    int32_t patternCount;  // occupied slots; -1 until the first load
    int32_t slotState[AR_PATTERN_MAX];
    int32_t colourTemplate[AR_PATTERN_MAX][4][AR_PATTERN_COLOUR_SIZE];
    double colourNorm[AR_PATTERN_MAX][4];
    int32_t greyTemplate[AR_PATTERN_MAX][4][AR_PATTERN_GREY_SIZE];
    double greyNorm[AR_PATTERN_MAX][4];
    int32_t basisCount;  // 1..10 components kept
    int32_t basisReady;  // 1 when basisVectors/basisCoefficients describe the table
    double basisVectors[AR_PATTERN_BASIS_MAX][AR_PATTERN_COLOUR_SIZE];
    double basisCoefficients[AR_PATTERN_MAX][4][AR_PATTERN_BASIS_MAX];
} arPatternTableState;

// The one pattern table.
extern arPatternTableState arPatternTable;

// New pattern id (lowest empty slot), or -1: table full (silent), file missing
// ("\"%s\" not found!!\n"), or file short or malformed ("Pattern Data read error!!\n").
// Values whose magnitude exceeds 16,777,216 count as malformed: larger ones
// would overflow the integer sums of matching.
int arPatternLoad(const char* path);
// 1, or -1 for an empty slot or an id outside 0..49. Free also rebuilds the basis.
int arPatternFree(int id);
// Take a loaded pattern into matching, or out of it, keeping its slot.
int arPatternActivate(int id);
int arPatternDeactivate(int id);
// Rebuilds the basis from every occupied slot; basisReady 0 with fewer than 4.
void arPatternBasisUpdate(void);

#ifdef __cplusplus
}
#endif
