// The size a picture file declares in its header, read without decoding
// anything, so that oversized textures can be refused before the engine
// allocates for them.
#pragma once

#include <stdint.h>

// Width and height from a PNG, JPEG, GIF or BMP header: 0, or -1 when the
// file cannot be read, is none of these formats or its header is cut short.
int arVrmlPictureSize(const char* path, uint32_t* width, uint32_t* height);
