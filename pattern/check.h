/* One check of pattern files for the tools, the viewer and the Python module:
 * 3072 whole numbers, each an intensity 0..255. The loader itself takes any
 * value it can add up safely; a value outside 0..255 comes from a damaged or
 * foreign file and would match nothing printed. */
#ifndef QUORVIX_PATTERN_CHECK_H
#define QUORVIX_PATTERN_CHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the values of a pattern file into pattern when it is not null:
 * pattern[orientation][(row * 16 + column) * 3 + channel]. 0, or -1 with a one-line
 * reason (no line end). */
int arPatternFileRead(const char* path, uint8_t pattern[4][768], char* reason, size_t reasonSize);

/* arPatternFileRead without keeping the values. */
int arPatternFileCheck(const char* path, char* reason, size_t reasonSize);

#ifdef __cplusplus
}
#endif

#endif
