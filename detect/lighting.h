// Thresholds taken from the frame's own light, for the precise mode's second
// try on frames or regions darker than the caller's threshold expects.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// frame: packed BGRx, width x height. Looks at every fourth pixel of every
// fourth row and returns 45 % of the level that 5 % of them reach or exceed
// (the paper as lit in this frame), within 1..255; -1 for no frame or a bad size.
int arLightThreshold(const uint8_t* frame, int width, int height);

// The light around each block of block x block pixels (row by row, the last
// column and row of blocks cut by the frame's edge): paper[] gets the paper
// level near the block, ink[] the darkest level near it, both grey 0..255 from
// every eighth pixel of two rows a block and taken over the block and its
// eight neighbours (a marker's black border covers whole blocks; its margin
// or inner picture lies within a block of it). The paper level is the second
// brightest sample of a block, so that one noisy pixel does not set it.
// Returns the number of blocks, or -1 for no frame or output, a bad size, a
// block under 8 pixels or more blocks than capacity.
int arLightBlocks(const uint8_t* frame, int width, int height, int block, uint8_t* paper,
                  uint8_t* ink, int capacity);

#ifdef __cplusplus
}
#endif
