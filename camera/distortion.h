// Lens distortion: observed (captured) <-> ideal (distortion-free) screen points.
#pragma once

int arCameraObservedToIdeal(const double distortion[4], double ox, double oy, double* ix, double* iy);
int arCameraIdealToObserved(const double distortion[4], double ix, double iy, double* ox, double* oy);
