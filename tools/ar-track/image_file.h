// Reading pictures for the command-line tools: PNG (libpng, through the
// synthesiser's loader) and JPEG (libjpeg), told apart by their first bytes,
// not by the file name. Both come back as RGB pictures; a camera frame is made
// from one by packing it as BGRx rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synth/synth.h"

// Largest picture accepted, in pixels (16384 x 16384).
constexpr long AR_IMAGE_MAX_PIXELS = 16384L * 16384L;

// Reads a PNG or JPEG file into a new picture (free with arSynthPictureFree).
// On failure returns null and puts a one-line reason (naming the file) in *error.
arSynthPicture* arImageRead(const char* path, std::string* error);

// Packs a picture as a BGRx frame (fourth byte 255), rows top to bottom.
void arImageToFrame(const arSynthPicture* picture, std::vector<uint8_t>* frame);
