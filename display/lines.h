// Lines over the displayed camera picture. Expects arScreenMode2D; colour and
// line width are the caller's.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Ideal image coordinates; in pixel-copy mode they are moved to where the
// lens shows them, so lines stay on the picture in either mode. Flushes.
void arScreenDrawLine(double x1, double y1, double x2, double y2, int column, int row);
// Edges 0-1, 1-2, 2-3, 3-0, e.g. of a marker's corners.
void arScreenDrawSquare(const double corners[4][2], int column, int row);
// Window pixels above the main view's bottom edge; no conversion, no flush.
void arScreenDrawWindowLine(double x1, double y1, double x2, double y2);

#ifdef __cplusplus
}
#endif
