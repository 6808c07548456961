// A threshold taken from the frame's own light, for the precise mode's second
// try on frames where the fixed threshold finds no marker.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// frame: packed BGRx, width x height. Looks at every fourth pixel of every
// fourth row and returns 45 % of the level that 5 % of them reach or exceed
// (the paper as lit in this frame), within 1..255; -1 for no frame or a bad size.
int arLightThreshold(const uint8_t* frame, int width, int height);

#ifdef __cplusplus
}
#endif
