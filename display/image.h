// The camera frame as background of a view.
//
// Texture mode (arScreenDrawMode 1) shows the frame with lens distortion
// removed: it is drawn on a grid whose nodes sit at the ideal positions of
// their observed pixels, kept per view in a display list built on first use.
// Pixel-copy mode (0) copies the frame as captured, scaled.
//
// Preconditions: arScreenInit has run and arScreenMode2D is in effect.
// Frames are packed BGRx rows, top to bottom, arScreenState.imageWidth x
// imageHeight pixels (half of each for the half-size call). On return
// GL_TEXTURE_2D and the scissor test are off, no texture is bound and
// GL_UNPACK_ROW_LENGTH is 0. Views outside the ten display-list slots draw
// nothing. A staging buffer that cannot be allocated prints "malloc error!!"
// and ends the process with status 1.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 (default): texture display with distortion removed; 0: pixel copy.
extern int arScreenDrawMode;

// Draws the frame as background of view (column, row); the half-size call
// takes a frame of half the width and height.
void arScreenDrawImage(const uint8_t* frame, int column, int row);
void arScreenDrawHalfImage(const uint8_t* frame, int column, int row);

// Forgets textures, staging buffers and display lists, so the next draw
// starts afresh; arScreenInit calls it when it opens a window.
void arScreenImageReset();

#ifdef __cplusplus
}
#endif
