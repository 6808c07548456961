// Reading pictures for the command-line tools: PNG (libpng, through the
// synthesiser's loader) and JPEG (libjpeg), told apart by their first bytes,
// not by the file name. Both come back as RGB pictures; a camera frame is made
// from one by packing it as BGRx rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synth/synth.h"

// Largest picture accepted, in pixels (8192 x 8192, what a picture and the
// label image hold). The size a file declares is checked from its header,
// before anything is decoded.
constexpr long AR_IMAGE_MAX_PIXELS = 8192L * 8192L;

// Whether a declared size is accepted; if not, the reason (same for every format).
bool arImageSizeAllowed(unsigned long width, unsigned long height, std::string* reason);

// Reads a PNG or JPEG file into a new picture (free with arSynthPictureFree).
// On failure returns null and puts a one-line reason (naming the file) in *error.
arSynthPicture* arImageRead(const char* path, std::string* error);

// Packs a picture as a BGRx frame (fourth byte 255), rows top to bottom.
void arImageToFrame(const arSynthPicture* picture, std::vector<uint8_t>* frame);
