// Sub-pixel marker sides for the precise mode: each fitted side is moved onto
// the printed edge found in the grey levels across it, and the corners are
// taken again from the moved sides.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// frame: packed BGRx, width x height. distortion: the camera's lens factors.
// lines and corners (in/out, ideal coordinates) are a marker's fitted sides and
// corners, corner i on sides (i + 3) % 4 and i. reach: most pixels looked at
// to either side of a side; contrast: least ink-to-paper step in grey levels.
// A side whose edge cannot be trusted (too few clean crossings, a line far
// from the fitted one) keeps its fit. Returns the number of sides moved, 0..4;
// the corners are recomputed only when a side moved.
int arMarkerRefineEdges(const uint8_t* frame, int width, int height, const double distortion[4],
                        double reach, double contrast, double lines[4][3], double corners[4][2]);

#ifdef __cplusplus
}
#endif
