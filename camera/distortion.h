// Lens distortion: observed (captured) <-> ideal (distortion-free) screen points.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Observed (captured) pixel to ideal pixel and back, under a record's
// distortion. Return 0.
int arCameraObservedToIdeal(const double distortion[4], double ox, double oy, double* ix,
                            double* iy);
int arCameraIdealToObserved(const double distortion[4], double ix, double iy, double* ox,
                            double* oy);

#ifdef __cplusplus
}
#endif
