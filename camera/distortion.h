// Lens distortion: observed (captured) <-> ideal (distortion-free) screen points.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int arCameraObservedToIdeal(const double distortion[4], double ox, double oy, double* ix, double* iy);
int arCameraIdealToObserved(const double distortion[4], double ix, double iy, double* ox, double* oy);

#ifdef __cplusplus
}
#endif
