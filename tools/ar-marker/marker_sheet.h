// Printable markers and their pattern files, made from any picture.
//
// A marker of width W is a black square of side W with the picture in its
// central half (side W / 2), so the black border is W / 4 wide on each side;
// around it lies white paper. The picture keeps its proportions: it is fitted
// into a white square first (arMarkerFitSquare), and that square is what is
// printed and what the pattern describes.
//
// The pattern is what the pattern sampler sees of the marker held straight on:
// the square cut into 16 x 16 cells, each the mean of the picture over its
// area. Orientation j is sampled from picture corner j (0 top-left, 1
// top-right, 2 bottom-right, 3 bottom-left, the clockwise order detection
// lists corners in), row 0 along the side to corner j + 1, column 0 along the
// side to corner j + 3. Values are the picture's intensities (white 255),
// channels blue, green, red, element (row * 16 + column) * 3 + channel.
#pragma once

#include <cstdint>

#include "synth/synth.h"

// The picture centred in a white square of side max(width, height); null
// (with a message on stderr) when out of memory.
arSynthPicture* arMarkerFitSquare(const arSynthPicture* picture);

// The four orientations of a square picture's pattern.
void arMarkerPatternFromPicture(const arSynthPicture* square, uint8_t pattern[4][768]);

// Writes a pattern file in the pattern writer's layout ("%4d" values, 16 a
// line, an empty line after each orientation's 48 lines). 0, or -1.
int arMarkerPatternSave(const char* path, const uint8_t pattern[4][768]);

// Sheet of (widthMm + 2 marginMm) square: margin, black square, picture.
// PNG at dpi (recorded in the file); PDF or SVG at its physical size.
// 0, or -1 with a message on stderr.
int arMarkerSheetPng(const char* path, const arSynthPicture* square, double widthMm,
                     double marginMm, double dpi);
int arMarkerSheetPdf(const char* path, const arSynthPicture* square, double widthMm,
                     double marginMm);
int arMarkerSheetSvg(const char* path, const arSynthPicture* square, double widthMm,
                     double marginMm);

// Pixels per side of the PNG sheet.
int arMarkerSheetPixels(double widthMm, double marginMm, double dpi);
