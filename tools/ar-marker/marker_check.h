// Checks of a marker picture before it is printed: a blank or low-contrast
// picture, one that looks the same in two directions, and one that resembles
// a pattern already in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Similarity of two patterns as the matcher measures it (correlation of the
// mean-free values, -1..1): orientation 0 of a against the closest orientation
// of b, whose index goes to *turn when not null.
double arMarkerPatternSimilarity(const uint8_t a[4][768], const uint8_t b[4][768], int* turn);

// Reads a pattern file (3072 values 0..255). 0, or -1 with a reason in *why.
int arMarkerPatternRead(const char* path, uint8_t pattern[4][768], std::string* why);

// One line for each thing wrong with the pattern of a new picture.
std::vector<std::string> arMarkerPictureWarnings(const uint8_t pattern[4][768]);

// Above these the viewer may mistake one marker or direction for another.
constexpr double AR_MARKER_SIMILAR = 0.6;
constexpr double AR_MARKER_SYMMETRIC = 0.75;
