// Thresholding and 8-connected labeling of dark pixels.
//
// A pixel is dark when bytes 0+1+2 <= 3 * threshold. Dark pixels of the grid
// interior (the outermost grid rows and columns are always background) get
// 16-bit provisional labels; equivalence[p - 1] gives the final label
// (1 .. labelCount, numbered in raster order of each region's first pixel) of
// provisional label p. Areas, centroids and boxes are in grid units: the grid
// is the frame in full mode, every other pixel of every other row in half mode.
//
// Two table sets: the first serves a single camera and the first camera of a
// pair, the second the second camera. Results stay valid until the next scan
// into the same set. Label images are sized from arFrameWidth x arFrameHeight,
// reallocated only when that size or the half mode changes. A scan returns
// null (and leaves the table outputs alone) when it would need more than
// AR_LABEL_MAX provisional labels, when no frame size is installed, or when
// the grid would exceed AR_LABEL_IMAGE_LIMIT entries.
//
// Frames of more than AR_LABEL_BASE_PIXELS pixels (larger than 640 x 480) may
// need more labels than 16 bits hold: such a scan is redone with 32-bit
// labels and growing tables instead of failing. Its 32-bit label image comes
// from arLabelWideImage; the 16-bit image it returns then marks every dark
// pixel with -1 and holds no labels.
#pragma once

#include <cstdint>

#include "base/in_force.h"
#include "base/path.h"

// Provisional labels per scan (they must fit a signed 16-bit label image).
constexpr int AR_LABEL_MAX = 32767;
// Largest label image accepted, in grid entries (8192 x 8192).
constexpr long AR_LABEL_IMAGE_LIMIT = 8192L * 8192L;
// Frames up to this many pixels keep 16-bit labels and the AR_LABEL_MAX limit.
#define AR_LABEL_BASE_PIXELS (640L * 480L)

struct arLabelBox {
    int32_t minX;
    int32_t maxX;
    int32_t minY;
    int32_t maxY;
};

// Per provisional label, grid coordinates. A run of dark pixels within a row
// is counted under one label of its region, so only the sums over a region
// are meaningful. Sums are 64-bit so that large frames cannot overflow them.
struct arLabelRegionStats {
    int32_t pixelCount;
    int64_t sumX;
    int64_t sumY;
    int32_t minX;
    int32_t maxX;
    int32_t minY;
    int32_t maxY;
};

// arLabelHalfMode and arLabelMaskMode: base/in_force.h.
extern uint8_t* arLabelMaskImage;  // first set's mask (4 bytes a grid pixel), or null

// centres receives a pointer to x, y pairs, one pair per final label.
int16_t* arLabelFrame(const uint8_t* frame, int threshold, int* labelCount, int32_t** areas,
                      double** centres, arLabelBox** boxes, int32_t** equivalence);
// camera non-zero: first set; 0: second set.
int16_t* arLabelPairFrame(const uint8_t* frame, int threshold, int* labelCount, int32_t** areas,
                          double** centres, arLabelBox** boxes, int32_t** equivalence, int camera);
// set 0 or 1 (0 is the first set).
int16_t* arLabelScan(const uint8_t* frame, int threshold, int set);

int arLabelGetTables(int* labelCount, int32_t** areas, arLabelBox** boxes, double** centres);
int arLabelPairGetTables(int* labelCount, int32_t** areas, arLabelBox** boxes, double** centres,
                         int camera);
// Frees both sets' mask images (the next masked scan makes them again); the
// label images and tables stay, reused by later scans.
void arLabelFreeImages();
// The 32-bit label image of the last scan into set 0 (first) or 1 when that
// scan needed more than AR_LABEL_MAX labels; null otherwise.
int32_t* arLabelWideImage(int set);

// Grid size for the installed frame and half mode.
void arLabelGridSize(int* n, int* m);
